// A stream's pipeline up to the output format: its input, the decoder of its first audio
// stream and the resampler, set up together and torn down in order.
#pragma once

#include "playback/audio_decoder.h"
#include "playback/library_log.h"
#include "playback/resampler.h"
#include "playback/stream_input.h"

#include <cstdint>
#include <string>

struct AVCodecParameters;

// Not copyable: the input's interrupt record is the opaque of the library's callbacks.
struct decoder_pipeline {
    stream_input input;    // the opened input, or none while a reconnection waits
    audio_decoder decoder; // of the input's first audio stream
    // The chosen stream's codec parameters; belong to the input, null while it is dropped.
    AVCodecParameters* stream_parameters = nullptr;
    audio_resampler resampler; // from the decoder's frames to the output format
};

// Why a set-up failed.
struct pipeline_failure {
    const char* message = nullptr; // the failed step's; null for the resampler
    bool input_unopened = false;   // the failed step was the input's open
    // Its server could not be reached or refused it (an HTTP error, a time-out, a refused
    // certificate), so that no body was read at all.
    bool unreachable = false;
    std::string certificate_refusal; // the library's reason; empty when none was refused
};

// Opens `address` as `open_input` does, under a `setup_deadline`, and sets the pipeline up in
// `pipeline`, which keeps `address` (borrowed: it must outlive the pipeline) for reconnections.
// `from_network` tells where the address came from; `resolve_deadline_ms` (on the monotonic
// clock, 0 for none) is the input's `resolve_deadline_ms` for this set-up. On failure writes
// nothing, stores why in `failure`, releases what it created and returns false.
bool open_decoder_pipeline(const char* address, bool from_network, decoder_pipeline* pipeline,
                           pipeline_failure* failure, int64_t resolve_deadline_ms = 0);

// Closes the input of `pipeline` with the codec parameters that belong to it: that of a live
// input whose connection ended or broke at once, so that the server sees the listener go; the
// decoder and the resampler stay. Safe on one already dropped.
void drop_input(decoder_pipeline* pipeline);

// Opens the address of `pipeline` again, with the same open as at set-up, and sets a decoder up
// for the new stream's first audio stream in place of the old one (the resampler is refitted
// when the frames differ). Writes nothing. On failure the input is null and the old decoder
// stays; returns false.
bool reopen_input(decoder_pipeline* pipeline);

// Frees the resampler and the decoder context and closes the input, in that order. The orderly
// end closes the resampler first itself (`close_resampler`), then frees the frame holder.
void close_decoder_pipeline(decoder_pipeline* pipeline);
