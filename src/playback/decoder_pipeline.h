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

// Not copyable: the input's record is the opaque of the library's callbacks.
struct decoder_pipeline {
    stream_input input;
    audio_decoder decoder;
    // The chosen stream's codec parameters; belong to the input, null while it is dropped.
    AVCodecParameters* stream_parameters = nullptr;
    audio_resampler resampler;
};

// Why a set-up failed: the failed step's message (null for the resampler), whether it was the
// input that could not be opened, whether its server could not be reached or refused it (an
// HTTP error, a time-out, a refused certificate) so that no body was read at all, and the media
// library's reason when a server's certificate was refused during it.
struct pipeline_failure {
    const char* message = nullptr;
    bool input_unopened = false;
    bool unreachable = false;
    std::string certificate_refusal; // empty when no certificate was refused
};

// Opens `address` and sets the pipeline up in `pipeline`, which keeps `address` (borrowed: it
// must outlive the pipeline) for reconnections. The input may use only the demuxers and
// protocols of its allow-list (by whether the address came from the network, `from_network`),
// every TLS connection of it checks the server's certificate, and the set-up of an input that
// is no local file gives up after `setup_time_budget_ms`, or by `resolve_deadline_ms` (on the
// monotonic clock) when that is sooner and not 0. On failure writes nothing, stores why in
// `failure`, releases what it created and returns false.
bool open_decoder_pipeline(const char* address, bool from_network, decoder_pipeline* pipeline,
                           pipeline_failure* failure, int64_t resolve_deadline_ms = 0);

// Closes the input of a live `pipeline` whose connection ended or broke, so that the server sees
// the listener go at once; the decoder and the resampler stay.
void drop_input(decoder_pipeline* pipeline);

// Opens the address of `pipeline` again, with the same open as at set-up, and sets a decoder up
// for the new stream's first audio stream in place of the old one (the resampler is refitted
// when the frames differ). Writes nothing. On failure the input is null and the old decoder
// stays; returns false.
bool reopen_input(decoder_pipeline* pipeline);

// Frees the resampler and the decoder context and closes the input, in that order.
void close_decoder_pipeline(decoder_pipeline* pipeline);

// Frees the resampler alone (the orderly end frees the frame holder before the decoder).
void free_resampler(decoder_pipeline* pipeline);
