// The loop that reads, decodes, converts, scales and queues audio until `running` is false.
#pragma once

#include "common/output_format.h"
#include "playback/audio_output.h"
#include "playback/resampler.h"

#include <cstdint>

struct decoder_pipeline;
struct AVFrame;

// The sample buffer: one conversion's block of output frames.
constexpr int sample_buffer_bytes = sample_buffer_frames * output_frame_bytes;

// Reading pauses while the device holds at least this much audio (0.2 s), so that a file is
// not decoded ahead whole and pause and volume act within that time on every input.
constexpr uint32_t queue_bound_bytes = static_cast<uint32_t>(output_bytes_per_second / 5);

// Once the bound is reached, the loop sleeps until the device is expected to have played the
// queue down to this low mark (0.1 s): it wakes a few times a second and still refills long
// before the device runs dry.
constexpr uint32_t queue_low_mark_bytes = queue_bound_bytes / 2;

// The longest of those sleeps, so that a quit still ends the loop at once.
constexpr uint32_t longest_drain_wait_ms = 100;

// Milliseconds to sleep while the device holds `queued_bytes`: the time it takes to play them
// down to `queue_low_mark_bytes`, at least 10 and at most `longest_drain_wait_ms`.
uint32_t drain_wait_milliseconds(uint32_t queued_bytes);

// Allocates the frame holder; on failure writes its message and returns null.
AVFrame* allocate_frame_holder();

// Allocates the sample buffer of `sample_buffer_bytes`; on failure writes its message and
// returns null.
int16_t* allocate_sample_buffer();

// Plays `pipeline` on `device` until `running` is false, on the calling thread (main). Each
// pass feeds the device from the reserve as `plan_feed` says, then, when the reserve has room,
// makes a due reconnection, reads one packet and decodes and converts it into the reserve; while
// paused a pass only waits. The device is also fed from a second place: while a read blocks, the
// input's interrupt check (`interrupt_blocking_read` in stream_input.cpp, which then checks the
// quit and the HLS list bounds, and during a set-up the open's byte budget and the deadline)
// calls the loop's `feed_while_reading`, handed over with `set_read_wait_feed`.
void playback_loop(decoder_pipeline* pipeline, audio_device device, AVFrame* frame,
                   int16_t* sample_buffer);
