// Opening of the input, choice of its first audio stream, decoder and resampler set-up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
    const char* address = nullptr; // borrowed; opened again when a live input is reconnected
    bool from_network = false;     // the address came from the network, not from the user
    // An HTTP(S) input: after its end or a break the playback loop opens it again, unless it
    // declared its length and was read to that end. Other protocols (RTSP, RTMP, HLS) are not.
    bool live = false;
    bool length_known = false; // the opened input declared its length
    // Known length and byte ranges: a broken transfer goes on from the byte where it broke.
    bool resumable = false;
    bool local = false;     // a local file: its reads never wait for a server
    bool segmented = false; // HLS or DASH: each segment is asked for when the last is used up
    AVFormatContext* input = nullptr; // owned; null while a reconnection waits
    uint64_t opens = 0;               // inputs opened so far: a new count is a new input
    uint64_t opens_noted = 0;         // the open whose start the metadata reader has read
    int audio_stream_index = -1;      // -1 until a stream is chosen
    AVCodecParameters* stream_parameters = nullptr; // belongs to `input`
    const AVCodec* decoder = nullptr;               // belongs to the library
    AVCodecContext* decoder_context = nullptr;      // owned
    SwrContext* resampler = nullptr;                // owned; null after a failed rebuild
    resampler_input resampler_in;                   // owned layout
};

// Why a set-up failed: the failed step's message (null for the resampler), whether it was the
// input that could not be opened, whether that was because its server could not be reached
// or refused it (an HTTP error, a time-out, a refused certificate), so that no body was read
// at all, and the media library's reason when a server's certificate was refused during it.
struct pipeline_failure {
    const char* message = nullptr;
    bool input_unopened = false;
    bool unreachable = false;
    std::string certificate_refusal; // empty when no certificate was refused
};

// A refused certificate's reason is cut to this many bytes.
constexpr size_t certificate_reason_limit = 200;

// Sends the media library's log to the player instead of standard error: nothing is printed,
// and the reason for a server certificate that its TLS layer refuses is kept for the set-up
// under way (`pipeline_failure::certificate_refusal`). Called once, before any input is opened.
void capture_library_log();

// Whether `format`, the format of a line that the media library's TLS layer logged, is one of
// its texts for a server certificate that it refused (untrusted, expired, the wrong host).
bool is_certificate_refusal(const char* format);

// The line that tells the user why a server was refused: "Certificado TLS recusado: %s\n" with
// `reason` as the media library logged it, without its line feed, every byte outside printable
// ASCII replaced by "?", at most `certificate_reason_limit` bytes of it.
std::string certificate_refusal_line(std::string_view reason);

// Opening an input and reading its stream information (HLS fetches its lists and first segments
// then) give up after this long, unless the input is a local file.
constexpr long setup_time_budget_ms = 10000;

// Opens `address` and sets the pipeline up in `pipeline`, which keeps `address` (borrowed: it
// must outlive the pipeline) for reconnections. The input, and every reconnection of it, may
// use only the demuxers and protocols of its allow-list (`allow_list_for`, by whether the
// address came from the network, `from_network`, or is a local file typed by the user), and
// anything else counts as an input that cannot be opened. Every TLS connection of the input
// (the first, each redirect, the nested requests of HLS, every reconnection) checks the
// server's certificate against the system's trust store and the address's host; an input that
// would make one unchecked (RTSPS, RTMPTS, an RTSP redirect to RTSPS, the segments of DASH,
// concat or "hls+", a VobSub's pictures) is off the lists. The set-up of an input that is no
// local file gives up after `setup_time_budget_ms`.
// On failure releases what it created and returns false, having either written the certificate
// line when a certificate was refused, then the failed step's message on standard error (none
// for the resampler) and cleared `running` when the input cannot be opened, or, when `failure`
// is given, done neither and stored why in it.
bool open_decoder_pipeline(const char* address, bool from_network, decoder_pipeline* pipeline,
                           pipeline_failure* failure = nullptr);

// Closes the input of a live `pipeline` whose connection ended or broke, so that the server sees
// the listener go at once; the decoder and the resampler stay.
void drop_input(decoder_pipeline* pipeline);

// Opens the address of `pipeline` again, with the same open as at set-up, and sets a decoder up
// for the new stream's first audio stream in place of the old one (the playback loop sets the
// resampler up again when the frames differ). Writes nothing. On failure the input is null and
// the old decoder stays; returns false.
bool reopen_input(decoder_pipeline* pipeline);

// Clears the error of a resumable input, so that the next read asks the server for the bytes
// from where the connection broke (the media library's range reconnection, one request per read).
void resume_input(decoder_pipeline* pipeline);

// Frees the resampler and the decoder context and closes the input, in that order.
void close_decoder_pipeline(decoder_pipeline* pipeline);

// Frees the resampler alone (the orderly end frees the frame holder before the decoder).
void free_resampler(decoder_pipeline* pipeline);

// From now on a blocking read of the input is abandoned as soon as `running` is false.
// Called when playback starts, so that a quit during set-up still lets set-up complete.
void arm_read_interrupt();

// While a read of the input waits, `hook` is called with `context` now and then (whenever the
// media library checks for an interrupt, at least every 0.1 s), on the thread that reads, so
// that the device can be fed meanwhile. Null for none.
void set_read_wait_hook(void (*hook)(void* context), void* context);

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
