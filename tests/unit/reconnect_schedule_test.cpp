// The schedule of reconnection attempts and what a failed read calls for.
#include "playback/reconnect_schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Drives the reconnection schedule with made-up clock values, so nothing here sleeps or opens a
// connection. The tests alternate the question whether an attempt is due with notes of attempts
// and decoded audio, since those notes shift the next due moment; each schedule test or case
// begins with a new schedule. The last test stands apart and maps the flags of a failed read to
// waiting, reopening or resuming.
constexpr int rate = 44100;

// Makes every attempt that falls due from `from_ms` to `until_ms`, polling every 10 ms as the
// playback loop does, with every attempt failing; returns the moments of the attempts.
std::vector<int64_t> attempt_times(reconnect_schedule& schedule, int64_t from_ms,
                                   int64_t until_ms) {
    std::vector<int64_t> times;
    for (int64_t now = from_ms; now <= until_ms; now += 10) {
        if (reconnect_due(schedule, now)) {
            // The note moves the next due moment on; without it the later polls would count as
            // attempts too.
            note_reconnect_attempt(&schedule, now);
            times.push_back(now);
        }
    }
    return times;
}

TEST(reconnect_schedule, attempts_at_once_then_after_growing_gaps_then_every_five_seconds) {
    reconnect_schedule schedule;
    // The gaps are 0.5, 1, 2 and 4 s, then 5 s where doubling would give 8: 8500 + 5000 = 13500.
    EXPECT_EQ(attempt_times(schedule, 1000, 30000),
              (std::vector<int64_t>{1000, 1500, 2500, 4500, 8500, 13500, 18500, 23500, 28500}));
}

TEST(reconnect_schedule, starts_over_only_after_ten_seconds_of_audio_since_the_last_attempt) {
    struct audio_case {
        const char* name;
        std::vector<int> samples; // decoded blocks at 44.1 kHz after the fourth attempt
        bool at_once;             // the next break is tried at once
    };
    const audio_case cases[] = {
        {"no audio: a server that answers and closes at once", {}, false},
        {"just under ten seconds", {rate * 5, rate * 5 - 1}, false},
        {"ten seconds in small blocks", std::vector<int>(10 * rate / 1152 + 1, 1152), true},
        {"ten seconds in one block", {rate * 10}, true},
        {"blocks without samples or rate count for nothing", {0, -5}, false},
    };
    for (const audio_case& c : cases) {
        SCOPED_TRACE(c.name);
        reconnect_schedule schedule;
        // Attempts at 0, 500, 1500 and 3500 ms leave a gap of 4 s, so the fifth falls due at 7500
        // unless audio starts the schedule over.
        ASSERT_EQ(attempt_times(schedule, 0, 3500).size(), 4u);
        for (int samples : c.samples) {
            // The small blocks are 383 of 1152, or 441216 samples, just over the 441000 of ten
            // seconds; the two large ones stop at 440999. The entry -5 also selects rate 0.
            note_decoded_audio(&schedule, samples, samples == -5 ? 0 : rate);
        }
        // The connection breaks 100 ms after the fourth attempt.
        EXPECT_EQ(reconnect_due(schedule, 3600), c.at_once);
        std::vector<int64_t> next = attempt_times(schedule, 3600, 12000);
        ASSERT_FALSE(next.empty());
        EXPECT_EQ(next.front(), c.at_once ? 3600 : 7500);
    }
}

TEST(reconnect_schedule, audio_counts_only_since_the_last_attempt) {
    reconnect_schedule schedule;
    note_decoded_audio(&schedule, rate * 9, rate);
    attempt_times(schedule, 0, 0);
    note_decoded_audio(&schedule, rate * 9, rate);
    // 18 s are decoded in all but only 9 since the attempt at 0, and 100 ms still lies inside the
    // 500 ms gap.
    EXPECT_FALSE(reconnect_due(schedule, 100));
    note_decoded_audio(&schedule, rate * 1, rate);
    EXPECT_TRUE(reconnect_due(schedule, 100));
}

// For a live input of unknown length even a clean end calls for a reopen. With a known length only
// a break does, and ranges turn that reopen into a resume.
TEST(action_after_failed_read, reopens_live_inputs_that_ended_or_broke_and_nothing_else) {
    using action = read_failure_action;
    struct read_case {
        const char* name;
        failed_read read;
        action expected;
    };
    // Fields: live, length_known, resumable, ended, broken.
    const read_case cases[] = {
        {"a file at its end", {false, true, false, true, false}, action::wait},
        {"a file that failed to read", {false, true, false, true, true}, action::wait},
        {"live stream closed or timed out", {true, false, false, true, true}, action::reopen},
        {"body without length that ended cleanly",
         {true, false, false, true, false},
         action::reopen},
        {"demuxer error on a sound connection", {true, false, false, false, false}, action::wait},
        {"known length read to its end", {true, true, false, true, false}, action::wait},
        {"known length with ranges read to its end", {true, true, true, true, false}, action::wait},
        {"known length broken, no ranges", {true, true, false, true, true}, action::reopen},
        {"known length broken, with ranges", {true, true, true, true, true}, action::resume},
        {"not live, broken without an end", {false, false, false, false, true}, action::wait},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(action_after_failed_read(c.read), c.expected);
    }
}

} // namespace
