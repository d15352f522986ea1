// The loop that reads, decodes, converts, scales and queues audio until `running` is false.
#pragma once

#include "playback/audio_output.h"

#include <cstdint>

struct decoder_pipeline;
struct AVFrame;

// 48000 sample frames of two interleaved 16-bit channels.
constexpr int sample_buffer_frames = 48000;
constexpr int sample_buffer_bytes = sample_buffer_frames * 4;

// Reading pauses while the device holds at least this much audio (about 0.2 s), so that a
// file is not decoded ahead whole and pause and volume act within that time on every input.
constexpr uint32_t queue_bound_bytes = 44100 * 4 / 5;

// Once the bound is reached, the loop sleeps until the device is expected to have played the
// queue down to this low mark (about 0.1 s), so that it wakes a few times a second and still
// refills long before the device runs dry.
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

// Runs until `running` is false.
void playback_loop(decoder_pipeline* pipeline, audio_device device, AVFrame* frame,
                   int16_t* sample_buffer);
