// The sleep of the playback loop while the device's queue is full.
#include "playback/playback_loop.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

TEST(drain_wait_milliseconds, sleeps_until_the_low_mark_within_its_limits) {
    struct wait_case {
        const char* name;
        uint32_t queued;
        uint32_t wait_ms;
    };
    const wait_case cases[] = {
        {"at the bound: 0.2 s down to 0.1 s", queue_bound_bytes, 100},
        {"50 ms above the low mark", queue_low_mark_bytes + 8820, 50},
        {"one byte above the low mark still sleeps", queue_low_mark_bytes + 1, 10},
        {"at the low mark", queue_low_mark_bytes, 10},
        {"empty", 0, 10},
        {"a 3 s frame queued at once", 3 * 44100 * 4, 100},
        {"the largest count", std::numeric_limits<uint32_t>::max(), 100},
    };
    for (const wait_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(drain_wait_milliseconds(c.queued), c.wait_ms);
    }
}

TEST(drain_wait_milliseconds, a_full_queue_never_plays_below_the_low_mark_while_the_loop_sleeps) {
    EXPECT_GE(queue_low_mark_bytes, 44100u * 4 / 20) << "less than 50 ms left to refill in";
    for (uint32_t queued = queue_bound_bytes; queued < queue_bound_bytes * 20; queued += 4) {
        uint32_t wait = drain_wait_milliseconds(queued);
        ASSERT_LE(wait, longest_drain_wait_ms) << queued;
        ASSERT_GE(wait, longest_drain_wait_ms / 2) << queued << ": wakes too often";
        // What the device has played during the sleep, at 176.4 bytes per millisecond.
        uint64_t played = uint64_t{wait} * 1764 / 10;
        ASSERT_GE(queued - played, queue_low_mark_bytes) << queued;
    }
}

} // namespace
