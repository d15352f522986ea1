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
    bool from_network = false; // the input is opened with `network_protocols` only
};

// The protocols that an address from the network (a station list, a fetched playlist) may
// use, nested ones included: no files, devices, pipes or local services.
constexpr const char* network_protocols =
    "http,https,tls,tcp,crypto,httpproxy,rtp,udp,rtsp,rtmp,rtmps,rtmpt,rtmpts,ffrtmphttp,mmsh,mmst";

// Why a set-up failed: the failed step's message (null for the resampler) and whether it was
// the input that could not be opened.
struct pipeline_failure {
    const char* message = nullptr;
    bool input_unopened = false;
};

// Opens `address` and sets the pipeline up in `pipeline`; with `from_network` the input may
// use `network_protocols` only, and anything else counts as an input that cannot be opened.
// On failure releases what it created and returns false, having either written the failed
// step's message on standard error (none for the resampler) and cleared `running` when the
// input cannot be opened, or, when `failure` is given, done neither and stored why in it.
bool open_decoder_pipeline(const char* address, bool from_network, decoder_pipeline* pipeline,
                           pipeline_failure* failure = nullptr);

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

// Replaces the resampler by one that takes `layout`, `format` and `rate` and gives the output
// format. The new input side is recorded even when the set-up fails; the resampler is then
// null. Returns whether a resampler exists.
bool setup_resampler(decoder_pipeline* pipeline, const AVChannelLayout* layout,
                     AVSampleFormat format, int rate);
