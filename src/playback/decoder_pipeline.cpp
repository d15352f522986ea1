// Opening of the input, choice of its first audio stream, decoder and resampler set-up.
#include "playback/decoder_pipeline.h"

#include "common/player_controls.h"

#include <atomic>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

namespace {

// Probing stops after this many bytes. A radio stream starts in the middle of a frame, so an
// MP3 stream never gives the probe a sure match and it reads up to its limit; with the
// library's default (1 MiB, in practice 128 KiB) a live stream stays silent for seconds while
// the probe waits for data. A stream gets the library's smallest probe round, 2 KiB: a few
// MP3 frames, about 0.13 s of a 128 kbit/s stream. A local file is read at once, so it keeps
// a larger probe, which takes random bytes for a format less often.
constexpr int stream_probe_bytes = 2048;
constexpr int file_probe_bytes = 16 * 1024;

// Reading the stream information stops after this much of a stream has been analysed. The
// library's default reads about 50 MP3 frames from a stream that has no duration, over a
// second of a live stream without a burst, while the rate and layout come with the first
// frame; a rate that only decoding reveals is handled by the playback loop, which sets the
// resampler up again for it.
constexpr int64_t stream_analyze_duration_us = 100000;

std::atomic<bool> read_interrupt_armed{false};

int interrupt_blocking_read(void*) {
    return read_interrupt_armed.load(std::memory_order_relaxed) &&
           !controls.running.load(std::memory_order_relaxed);
}

bool fail(const char* message, decoder_pipeline* pipeline) {
    if (message) {
        fputs(message, stderr);
    }
    close_decoder_pipeline(pipeline);
    return false;
}

} // namespace

void arm_read_interrupt() {
    read_interrupt_armed.store(true, std::memory_order_relaxed);
}

void normalize_layout(const AVChannelLayout* in, AVChannelLayout* out) {
    bool unordered = in->order == AV_CHANNEL_ORDER_UNSPEC ||
                     (in->order == AV_CHANNEL_ORDER_NATIVE && in->u.mask == 0);
    if (in->nb_channels >= 1 && unordered) {
        av_channel_layout_default(out, in->nb_channels);
    } else if (av_channel_layout_copy(out, in) < 0) {
        *out = AVChannelLayout{};
    }
}

resampler_input frame_resampler_input(const AVFrame* frame, const resampler_input& current) {
    resampler_input in;
    if (frame->ch_layout.nb_channels < 1) {
        if (av_channel_layout_copy(&in.layout, &current.layout) < 0) {
            in.layout = AVChannelLayout{};
        }
    } else {
        normalize_layout(&frame->ch_layout, &in.layout);
    }
    in.format = static_cast<AVSampleFormat>(frame->format);
    in.rate = frame->sample_rate > 0 ? frame->sample_rate : current.rate;
    return in;
}

bool same_resampler_input(const resampler_input& a, const resampler_input& b) {
    return av_channel_layout_compare(&a.layout, &b.layout) == 0 && a.format == b.format &&
           a.rate == b.rate;
}

bool setup_resampler(decoder_pipeline* pipeline, const AVChannelLayout* layout,
                     AVSampleFormat format, int rate) {
    free_resampler(pipeline);
    resampler_input& in = pipeline->resampler_in;
    av_channel_layout_uninit(&in.layout);
    if (av_channel_layout_copy(&in.layout, layout) < 0) {
        in.layout = AVChannelLayout{};
    }
    in.format = format;
    in.rate = rate;

    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    SwrContext* resampler = nullptr;
    if (swr_alloc_set_opts2(&resampler, &stereo, AV_SAMPLE_FMT_S16, 44100, &in.layout, format, rate,
                            0, nullptr) < 0 ||
        !resampler) {
        swr_free(&resampler);
        return false;
    }
    pipeline->resampler = resampler;
    if (swr_init(resampler) < 0) {
        free_resampler(pipeline);
        return false;
    }
    return true;
}

void free_resampler(decoder_pipeline* pipeline) {
    swr_free(&pipeline->resampler);
}

bool open_decoder_pipeline(const char* address, decoder_pipeline* pipeline) {
    *pipeline = decoder_pipeline{};

    // The interrupt callback reaches the network layer only when it is set before the open.
    AVFormatContext* input = avformat_alloc_context();
    if (input) {
        input->interrupt_callback.callback = interrupt_blocking_read;
        const char* protocol = avio_find_protocol_name(address);
        if (protocol && strcmp(protocol, "file") == 0) {
            input->format_probesize = file_probe_bytes;
        } else {
            input->format_probesize = stream_probe_bytes;
            input->max_analyze_duration = stream_analyze_duration_us;
        }
    }
    // avformat_open_input frees a context passed in when it fails.
    if (!input || avformat_open_input(&input, address, nullptr, nullptr) != 0) {
        controls.running.store(false, std::memory_order_relaxed);
        fputs("Erro ao abrir stream\n", stderr);
        return false;
    }
    pipeline->input = input;

    if (avformat_find_stream_info(input, nullptr) < 0) {
        return fail("Erro ao obter info do stream\n", pipeline);
    }
    for (unsigned i = 0; i < input->nb_streams; i++) {
        if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            pipeline->audio_stream_index = static_cast<int>(i);
            break;
        }
    }
    if (pipeline->audio_stream_index < 0) {
        return fail("Stream de áudio não encontrado\n", pipeline);
    }
    AVCodecParameters* parameters = input->streams[pipeline->audio_stream_index]->codecpar;
    pipeline->stream_parameters = parameters;

    pipeline->decoder = avcodec_find_decoder(parameters->codec_id);
    if (!pipeline->decoder) {
        return fail("Decoder não encontrado\n", pipeline);
    }
    pipeline->decoder_context = avcodec_alloc_context3(pipeline->decoder);
    if (!pipeline->decoder_context) {
        return fail("Falha ao alocar contexto do codec\n", pipeline);
    }
    AVCodecContext* context = pipeline->decoder_context;
    if (avcodec_parameters_to_context(context, parameters) < 0) {
        return fail("Erro ao copiar parâmetros\n", pipeline);
    }
    if (avcodec_open2(context, pipeline->decoder, nullptr) < 0) {
        return fail("Erro ao abrir codec\n", pipeline);
    }

    // A layout without channels counts as channel count 0: take the stream's count then.
    if (context->ch_layout.nb_channels < 1) {
        int channels = parameters->ch_layout.nb_channels;
        av_channel_layout_uninit(&context->ch_layout);
        context->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
        context->ch_layout.nb_channels = channels > 0 ? channels : 0;
    }
    if (context->ch_layout.nb_channels < 1) {
        return fail("Número de canais inválido\n", pipeline);
    }
    AVChannelLayout layout{};
    normalize_layout(&context->ch_layout, &layout);
    av_channel_layout_uninit(&context->ch_layout);
    context->ch_layout = layout;

    if (!setup_resampler(pipeline, &context->ch_layout, context->sample_fmt,
                         context->sample_rate)) {
        return fail(nullptr, pipeline);
    }
    return true;
}

void close_decoder_pipeline(decoder_pipeline* pipeline) {
    free_resampler(pipeline);
    avcodec_free_context(&pipeline->decoder_context);
    avformat_close_input(&pipeline->input);
    av_channel_layout_uninit(&pipeline->resampler_in.layout);
}
