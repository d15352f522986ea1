/*
 * Builds the chain from an address to resampled audio and takes it down again. Set-up goes input,
 * decoder, resampler, and a step that fails leaves through `fail`, which closes the whole
 * pipeline. Reopening renews only the input and the decoder, so the resampler lives on across
 * reconnections.
 */
#include "playback/decoder_pipeline.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

// Stores why the set-up failed in `failure` and releases what it created.
bool fail(const char* message, decoder_pipeline* pipeline, pipeline_failure* failure,
          bool input_unopened = false, bool unreachable = false) {
    *failure = pipeline_failure{message, input_unopened, unreachable, take_certificate_refusal()};
    close_decoder_pipeline(pipeline);
    return false;
}

} // namespace

bool open_decoder_pipeline(const char* address, bool from_network, decoder_pipeline* pipeline,
                           pipeline_failure* failure, int64_t resolve_deadline_ms) {
    reset_stream_input(&pipeline->input, address, from_network);
    pipeline->input.resolve_deadline_ms = resolve_deadline_ms;
    // Every part is emptied before the first step that can fail, because `fail` closes all of them
    // however far the set-up came.
    pipeline->decoder = audio_decoder{};
    pipeline->stream_parameters = nullptr;
    pipeline->resampler = audio_resampler{};
    // Otherwise a refusal left from an earlier open would be reported as this one's reason.
    forget_certificate_refusal();
    // Built while the input still carries the caller's resolve deadline, which is cleared just
    // below; it lives until the return, so it spans the decoder and resampler steps too.
    setup_deadline deadline(&pipeline->input);
    // Reconnections have the whole set-up time of their own.
    pipeline->input.resolve_deadline_ms = 0;
    bool unreachable = false;
    AVFormatContext* context = open_input(&pipeline->input, &unreachable);
    if (!context) {
        return fail("Erro ao abrir stream\n", pipeline, failure, true, unreachable);
    }
    // Handed over before the decoder opens, so that a failure there closes the context with the
    // pipeline.
    adopt_input_context(&pipeline->input, context);
    if (const char* message = open_audio_decoder(context, &pipeline->decoder)) {
        return fail(message, pipeline, failure);
    }
    pipeline->stream_parameters = context->streams[pipeline->decoder.stream_index]->codecpar;
    classify_input(&pipeline->input);
    enable_range_reconnection(&pipeline->input);

    const AVCodecContext* decoded = pipeline->decoder.context;
    if (!setup_resampler(&pipeline->resampler, &decoded->ch_layout, decoded->sample_fmt,
                         decoded->sample_rate)) {
        return fail(nullptr, pipeline, failure);
    }
    return true;
}

void drop_input(decoder_pipeline* pipeline) {
    // Points into the context closed next, so it would dangle.
    pipeline->stream_parameters = nullptr;
    close_input_context(&pipeline->input.context);
}

bool reopen_input(decoder_pipeline* pipeline) {
    drop_input(pipeline);
    setup_deadline deadline(&pipeline->input);
    AVFormatContext* context = open_input(&pipeline->input, nullptr);
    if (!context) {
        return false;
    }
    // Kept apart from the pipeline's decoder until it has opened, so that a failure leaves the old
    // one usable; the context is not yet adopted either and is closed by hand.
    audio_decoder decoder;
    if (open_audio_decoder(context, &decoder)) {
        close_input_context(&context);
        return false;
    }
    close_audio_decoder(&pipeline->decoder);
    pipeline->decoder = decoder;
    adopt_input_context(&pipeline->input, context);
    pipeline->stream_parameters = context->streams[decoder.stream_index]->codecpar;
    classify_input(&pipeline->input);
    enable_range_reconnection(&pipeline->input);
    return true;
}

void close_decoder_pipeline(decoder_pipeline* pipeline) {
    close_resampler(&pipeline->resampler);
    close_audio_decoder(&pipeline->decoder);
    drop_input(pipeline);
}
