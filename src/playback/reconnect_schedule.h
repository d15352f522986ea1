// When a live input that ended or broke is tried again, and what a failed read calls for.
#pragma once

#include <cstdint>

// The attempts at opening a live input again, since the schedule last started over.
struct reconnect_schedule {
    int attempts = 0;            // made since the schedule last started over
    int64_t last_attempt_ms = 0; // when the last one was made, on the monotonic clock
    // Audio decoded since the last attempt; enough of it starts the schedule over.
    int64_t decoded_us = 0;
};

// How long attempt number `attempts` (counted from 0) waits after the one before it: 0, then
// 0.5, 1, 2 and 4 s, then 5 s for ever.
int64_t reconnect_gap_ms(int attempts);

// Whether the next attempt is due at `now_ms`: at once when none has been made since the
// schedule started over, else one gap after the last.
bool reconnect_due(const reconnect_schedule& schedule, int64_t now_ms);

// Records an attempt made at `now_ms`, whatever its outcome.
void note_reconnect_attempt(reconnect_schedule* schedule, int64_t now_ms);

// Records `samples` decoded at `rate` samples per second. After 10 s of audio since the last
// attempt the schedule starts over, so a server that answers and then closes at once, or sends
// what is not audio, is asked at most once per gap.
void note_decoded_audio(reconnect_schedule* schedule, int samples, int rate);

// What the input was like when a read failed.
struct failed_read {
    bool live = false;         // an input that may be opened again (HTTP)
    bool length_known = false; // it declared its length
    bool resumable = false;    // known length, and the server takes byte ranges
    bool ended = false;        // its byte stream reached an end (a clean one or not)
    bool broken = false;       // its byte stream reported an error
};

enum class read_failure_action {
    wait,   // read again after the usual short wait
    reopen, // close the input and open the address again, on the schedule
    resume, // clear the error, so that the next read asks for the bytes from where it broke
};

// A live input is opened again after its byte stream ended or broke, except when it declared
// its length and was read to that end; one that can resume goes on from the byte where it broke.
// A demuxer error on a sound connection, and every failure of other inputs, are only waited on.
read_failure_action action_after_failed_read(const failed_read& read);
