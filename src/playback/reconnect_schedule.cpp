/*
 * Spaces out the attempts to reach a live input again by a count that each attempt raises and 10 s
 * of decoded audio clears, and picks the answer to a failed read from the connection's state.
 */
#include "playback/reconnect_schedule.h"

namespace {

constexpr int64_t gaps_ms[] = {0, 500, 1000, 2000, 4000};
constexpr int64_t steady_gap_ms = 5000;
constexpr int64_t fresh_start_us = 10'000'000;

} // namespace

int64_t reconnect_gap_ms(int attempts) {
    constexpr int listed = sizeof gaps_ms / sizeof gaps_ms[0];
    return attempts >= 0 && attempts < listed ? gaps_ms[attempts] : steady_gap_ms;
}

bool reconnect_due(const reconnect_schedule& schedule, int64_t now_ms) {
    // After the first attempt the count is 1, so the second waits 500 ms; once five are made, the
    // gap stays at 5000 ms.
    return schedule.attempts == 0 ||
           now_ms - schedule.last_attempt_ms >= reconnect_gap_ms(schedule.attempts);
}

void note_reconnect_attempt(reconnect_schedule* schedule, int64_t now_ms) {
    schedule->attempts++;
    schedule->last_attempt_ms = now_ms;
    schedule->decoded_us = 0;
}

void note_decoded_audio(reconnect_schedule* schedule, int samples, int rate) {
    if (samples <= 0 || rate <= 0) {
        return;
    }
    schedule->decoded_us += static_cast<int64_t>(samples) * 1'000'000 / rate;
    if (schedule->decoded_us >= fresh_start_us) {
        schedule->attempts = 0;
    }
}

read_failure_action action_after_failed_read(const failed_read& read) {
    if (!read.live || !(read.ended || read.broken)) {
        return read_failure_action::wait;
    }
    // A break outranks an end: with both flags set, an input of known length is still resumed or
    // reopened.
    if (read.length_known && !read.broken) {
        return read_failure_action::wait;
    }
    return read.resumable ? read_failure_action::resume : read_failure_action::reopen;
}
