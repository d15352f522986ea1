// The monotonic clock read in milliseconds and in microseconds.
#include "common/monotonic_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

// Deadlines in one unit are met in the other (the bus waits in microseconds, the loop in
// milliseconds), so both read one clock at the pace of real time.
TEST(monotonic_clock, both_units_read_one_clock_at_the_pace_of_real_time) {
    uint64_t start_us = now_us();
    int64_t start_ms = now_ms();
    uint64_t after_us = now_us();
    EXPECT_GE(start_ms, static_cast<int64_t>(start_us / 1000));
    EXPECT_LE(start_ms, static_cast<int64_t>(after_us / 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(now_ms() - start_ms, 20);
    EXPECT_GE(now_us() - start_us, 20000u);
}

} // namespace
