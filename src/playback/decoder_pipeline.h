// Opening of the input, choice of its first audio stream, decoder and resampler set-up.
#pragma once

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

struct AVFormatContext;
struct AVCodecParameters;
struct AVCodec;
struct AVCodecContext;
struct SwrContext;
struct AVFrame;

// What the resampler was last set up to take in.
struct resampler_input {
    AVChannelLayout layout{};
    AVSampleFormat format = AV_SAMPLE_FMT_NONE;
    int rate = 0;
};

struct decoder_pipeline {
    AVFormatContext* input = nullptr;               // owned
    int audio_stream_index = -1;                    // -1 until a stream is chosen
    AVCodecParameters* stream_parameters = nullptr; // belongs to `input`
    const AVCodec* decoder = nullptr;               // belongs to the library
    AVCodecContext* decoder_context = nullptr;      // owned
    SwrContext* resampler = nullptr;                // owned; null after a failed rebuild
    resampler_input resampler_in;                   // owned layout
};

// Opens `address` and sets the pipeline up in `pipeline`. On failure writes the message of
// the failed step on standard error (none for the resampler), clears `running` when the input
// cannot be opened, releases what it created and returns false.
bool open_decoder_pipeline(const char* address, decoder_pipeline* pipeline);

// Frees the resampler and the decoder context and closes the input, in that order.
void close_decoder_pipeline(decoder_pipeline* pipeline);

// Frees the resampler alone (the orderly end frees the frame holder before the decoder).
void free_resampler(decoder_pipeline* pipeline);

// From now on a blocking read of the input is abandoned as soon as `running` is false.
// Called when playback starts, so that a quit during set-up still lets set-up complete.
void arm_read_interrupt();

// Copies `in` into `out` (which must be uninitialised or empty), replacing an empty or
// unordered layout by the default layout for its channel count. A layout without channels
// stays without channels.
void normalize_layout(const AVChannelLayout* in, AVChannelLayout* out);

// The input side that a resampler needs for `frame` (the layout owned by the result), read
// the way the set-up reads the decoder's values: its layout normalised as by
// `normalize_layout`, so that a frame that names only its channel count matches a set-up for
// the default layout of that count; a frame that names no channels takes those of `current`,
// and a rate of 0 that of `current`.
resampler_input frame_resampler_input(const AVFrame* frame, const resampler_input& current);

// Whether `a` and `b` describe the same input side (layout, sample format and rate).
bool same_resampler_input(const resampler_input& a, const resampler_input& b);

// Replaces the resampler by one that takes `layout`, `format` and `rate` and gives the output
// format. The new input side is recorded even when the set-up fails; the resampler is then
// null. Returns whether a resampler exists.
bool setup_resampler(decoder_pipeline* pipeline, const AVChannelLayout* layout,
                     AVSampleFormat format, int rate);
