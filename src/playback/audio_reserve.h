// Decoded audio held between the resampler and the gain, so that a stream whose pages arrive a
// little late, or a segment request that takes a while, does not run the device dry.
#pragma once

#include "common/output_format.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The most a stream's reserve holds before it plays, and reads ahead (2 s): the longest wait
// that a start or a stall can be made to ride out.
constexpr size_t reserve_most_frames = output_rate * 2;

// What the reserve of a stream that arrives in real time grows to while it plays (through the
// slowdown of tempo_stretch): with the device's queue (0.1 to 0.2 s) it rides out a 1 s outage
// of its link, whose data TCP brings back with the retransmission 1.4 s after the loss, or up
// to 1.75 s after the outage began once the stream's next page has come, on any round trip.
constexpr size_t reserve_target_frames = reserve_most_frames;

// What a stream that arrives in real time holds before it plays (0.4 s): it is heard at once
// (its data comes only as fast as it plays, so each 0.1 s held is 0.1 s later), and it rides out
// a mobile link's jitter while its reserve grows to the target. The device's queue (0.2 s) is
// filled from it at the first sound, so this is all the stream holds then; 8 s later it holds
// 0.8 s, enough that a 1 s outage, whose data comes back 1.5 to 1.6 s after it began on a short
// round trip, is heard no longer than it lasts.
constexpr size_t reserve_small_start_frames = output_rate * 2 / 5;

// The same after the device ran dry (0.2 s): after an outage of the link the data the server
// kept meanwhile comes at once and fills any start; a source that started again sends none,
// and is heard again this much sooner.
constexpr size_t reserve_return_start_frames = output_rate / 5;

// Added to the longest wait for data seen so far, for the jitter that has not shown yet.
constexpr size_t reserve_margin_frames = output_rate / 10;

// What a stream holds before it plays while none of its reads has waited for the server (a
// burst, which brings this much at once), and what HLS or DASH hold at least: enough to ride
// out a 1 s outage of its link, which TCP's retransmissions (0.2, 0.6, 1.4 s after the loss)
// bring back only after it.
constexpr size_t reserve_first_start_frames = output_rate * 3 / 2;

// How far ahead an HLS or DASH input reads (4 s): a 2 s outage comes back with the
// retransmission 2.8 s after the loss, and the segment asked for last may still come whole.
constexpr size_t segmented_read_ahead_frames = output_rate * 4;

// A read that waits at least this long waited for the server; shorter ones only read the rest
// of what had arrived.
constexpr int64_t data_wait_floor_ms = 10;

// Interleaved stereo s16 frames in the order they were decoded, not yet scaled by the gain.
struct audio_reserve {
    std::vector<int16_t> ring; // two values a frame; grows only for a block larger than its room
    size_t first = 0;          // frame index of the oldest frame held
    size_t frames = 0;         // frames held
    // The device is being fed. False before the first sound and after the device ran dry, while
    // the reserve fills again.
    bool playing = false;
    bool played = false;         // the device has been fed at least once
    bool wait_seen = false;      // a read has waited for the server at least once
    int64_t longest_wait_ms = 0; // the longest such wait
    // The input was opened again: until the frames before the junction have played, the two
    // streams meet on the plain path, never within one stretch.
    bool junction = false;
    // Frames to play until then: the old stream's and `junction_margin_frames` of the new one's.
    size_t before_junction = 0;
};

// Room for `frames` frames, with nothing held.
void reset_reserve(audio_reserve* reserve, size_t frames);

// Appends `frames` frames of `samples` after what `reserve` holds.
void reserve_push(audio_reserve* reserve, const int16_t* samples, size_t frames);

// The oldest frames held, as one run of at most `max_frames` frames that lies in one piece;
// returns its length (0 when empty) and points `samples` at it.
size_t reserve_front(audio_reserve* reserve, int16_t** samples, size_t max_frames);

// Forgets the `frames` oldest frames.
void reserve_pop(audio_reserve* reserve, size_t frames);

// How much of a new stream after a reopening plays on the plain path before it may be
// stretched: its first frames may start on a short quiet stretch of the decoder's own, which a
// stretch starting just before it would play twice.
constexpr size_t junction_margin_frames = output_rate / 10;

// Notes that the input was opened again: what is pushed from now on is another stream's.
void note_input_reopened(audio_reserve* reserve);

// Notes that a read returned data after `waited_ms`.
void note_data_wait(audio_reserve* reserve, int64_t waited_ms);

// Which input the reserve holds for.
enum class input_kind {
    local,     // a local file
    stream,    // a network stream read as one connection
    segmented, // HLS or DASH: each segment is asked for when the last is used up
};

// Whether `reserve` holds for a stream that arrives at its server's rate: a stream (`kind`) one
// of whose reads has waited for the server. Its reserve is grown by the slowdown.
bool arrives_in_real_time(const audio_reserve& reserve, input_kind kind);

// Frames to hold before the device is fed, at the start and after it ran dry: the margin for a
// local file; `reserve_small_start_frames` for a stream that arrives in real time, and
// `reserve_return_start_frames` once it has played;
// `reserve_first_start_frames` for any other stream, and for a segmented input that or the
// longest wait seen plus the margin when that is more, at most `reserve_most_frames`.
size_t reserve_start_frames(const audio_reserve& reserve, input_kind kind);

// While playing, reading stops once the reserve holds this much: `reserve_target_frames` for a
// stream whose reads have waited for the server; nothing beyond the device's queue for any other
// stream or file, so that it is read no further ahead than without a reserve;
// `segmented_read_ahead_frames` for a segmented input.
size_t reserve_read_limit(const audio_reserve& reserve, input_kind kind);

// What one pass of the playback loop sees.
struct feed_view {
    uint32_t queued_bytes = 0; // in the device's queue
    uint32_t bound_bytes = 0;  // the device's queue is kept at most this full
    size_t reserve_frames = 0; // in the reserve
    size_t start_frames = 0;   // `reserve_start_frames`
    size_t read_limit = 0;     // `reserve_read_limit`, while playing
    bool playing = false;      // as in `audio_reserve`
    bool input_idle = false;   // the last read gave nothing: no more audio comes for now
};

// What the pass does.
struct feed_plan {
    bool playing = false;   // the new value for `audio_reserve::playing`
    size_t feed_frames = 0; // frames to move from the reserve to the device now
    bool read = false;      // read on: filling, or below the read limit after the feed
};

// The device is fed while playing, up to the bound. Playing starts once the reserve holds its
// start frames, or anything while the input has nothing more to give; it stops when the device
// has run dry and the reserve holds less than its start frames, so that the reserve fills again
// to the margin the stall has shown to be needed (the few frames that ended the stall would
// only run it dry again).
feed_plan plan_feed(const feed_view& view);
