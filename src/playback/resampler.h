// The resampler: its set-up for a decoder's output, its refit when the frames change, and the
// conversion of a decoded frame into the reserve in the output format.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

struct SwrContext;
struct AVFrame;
struct audio_reserve;

// Output frames in the block that one conversion writes (the sample buffer).
constexpr int sample_buffer_frames = 48000;

// What the resampler was last set up to take in.
struct resampler_input {
    AVChannelLayout layout{};
    AVSampleFormat format = AV_SAMPLE_FMT_NONE;
    int rate = 0;
};

struct audio_resampler {
    SwrContext* context = nullptr; // owned; null after a failed set-up
    resampler_input in;            // owned layout
};

// Copies `in` into `out` (which must be uninitialised or empty), replacing an empty or
// unordered layout by the default layout for its channel count. A layout without channels
// stays without channels.
void normalize_layout(const AVChannelLayout* in, AVChannelLayout* out);

// The input side that a resampler needs for `frame` (the layout owned by the result), read
// the way the set-up reads the decoder's values: its layout normalised, so that a frame that
// names only its channel count matches a set-up for that count's default layout; a frame that
// names no channels takes those of `current`, and a rate of 0 that of `current`.
resampler_input frame_resampler_input(const AVFrame* frame, const resampler_input& current);

// Whether `a` and `b` describe the same input side (layout, sample format and rate).
bool same_resampler_input(const resampler_input& a, const resampler_input& b);

// Replaces the resampler of `resampler` by one that takes `layout`, `format` and `rate` and
// gives the output format. The new input side is recorded even when the set-up fails; the
// context is then null. Returns whether a resampler exists.
bool setup_resampler(audio_resampler* resampler, const AVChannelLayout* layout,
                     AVSampleFormat format, int rate);

// Chained streams change layout, format or rate at a song boundary: when `frame` does not fit,
// what the old resampler still holds goes to `reserve` (through `samples`, a block of
// `sample_buffer_frames`) and a new one is set up for the frame. Returns whether the frame can
// be converted.
bool refit_resampler(audio_resampler* resampler, const AVFrame* frame, audio_reserve* reserve,
                     int16_t* samples);

// Converts `frame` through `samples` into `reserve`; when the block fills up, the resampler is
// drained within the same frame.
void convert_frame_into_reserve(audio_resampler* resampler, const AVFrame* frame,
                                audio_reserve* reserve, int16_t* samples);

// Frees the resampler and its recorded layout; safe on one already closed.
void close_resampler(audio_resampler* resampler);
