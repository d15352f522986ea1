// Opening of the input, choice of its first audio stream, decoder and resampler set-up.
#include "playback/decoder_pipeline.h"

#include "common/player_controls.h"

#include <atomic>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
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

// Reports a failed step: to `failure` when the caller takes it, else on standard error.
bool fail(const char* message, decoder_pipeline* pipeline, pipeline_failure* failure,
          bool input_unopened = false) {
    if (failure) {
        *failure = pipeline_failure{message, input_unopened};
    } else {
        if (input_unopened) {
            controls.running.store(false, std::memory_order_relaxed);
        }
        if (message) {
            fputs(message, stderr);
        }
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

bool open_decoder_pipeline(const char* address, bool from_network, decoder_pipeline* pipeline,
                           pipeline_failure* failure) {
    *pipeline = decoder_pipeline{};
    pipeline->from_network = from_network;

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
    // The allow-list goes with the input to every protocol and demuxer that it opens in turn.
    AVDictionary* options = nullptr;
    if (from_network) {
        av_dict_set(&options, "protocol_whitelist", network_protocols, 0);
    }
    // avformat_open_input frees a context passed in when it fails.
    bool opened = input && avformat_open_input(&input, address, nullptr, &options) == 0;
    av_dict_free(&options);
    if (!opened) {
        return fail("Erro ao abrir stream\n", pipeline, failure, true);
    }
    pipeline->input = input;

    if (avformat_find_stream_info(input, nullptr) < 0) {
        return fail("Erro ao obter info do stream\n", pipeline, failure);
    }
    for (unsigned i = 0; i < input->nb_streams; i++) {
        if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            pipeline->audio_stream_index = static_cast<int>(i);
            break;
        }
    }
    if (pipeline->audio_stream_index < 0) {
        return fail("Stream de áudio não encontrado\n", pipeline, failure);
    }
    AVCodecParameters* parameters = input->streams[pipeline->audio_stream_index]->codecpar;
    pipeline->stream_parameters = parameters;

    pipeline->decoder = avcodec_find_decoder(parameters->codec_id);
    if (!pipeline->decoder) {
        return fail("Decoder não encontrado\n", pipeline, failure);
    }
    pipeline->decoder_context = avcodec_alloc_context3(pipeline->decoder);
    if (!pipeline->decoder_context) {
        return fail("Falha ao alocar contexto do codec\n", pipeline, failure);
    }
    AVCodecContext* context = pipeline->decoder_context;
    if (avcodec_parameters_to_context(context, parameters) < 0) {
        return fail("Erro ao copiar parâmetros\n", pipeline, failure);
    }
    if (avcodec_open2(context, pipeline->decoder, nullptr) < 0) {
        return fail("Erro ao abrir codec\n", pipeline, failure);
    }

    // A layout without channels counts as channel count 0: take the stream's count then.
    if (context->ch_layout.nb_channels < 1) {
        int channels = parameters->ch_layout.nb_channels;
        av_channel_layout_uninit(&context->ch_layout);
        context->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
        context->ch_layout.nb_channels = channels > 0 ? channels : 0;
    }
    if (context->ch_layout.nb_channels < 1) {
        return fail("Número de canais inválido\n", pipeline, failure);
    }
    AVChannelLayout layout{};
    normalize_layout(&context->ch_layout, &layout);
    av_channel_layout_uninit(&context->ch_layout);
    context->ch_layout = layout;

    if (!setup_resampler(pipeline, &context->ch_layout, context->sample_fmt,
                         context->sample_rate)) {
        return fail(nullptr, pipeline, failure);
    }
    return true;
}

void close_decoder_pipeline(decoder_pipeline* pipeline) {
    free_resampler(pipeline);
    avcodec_free_context(&pipeline->decoder_context);
    avformat_close_input(&pipeline->input);
    av_channel_layout_uninit(&pipeline->resampler_in.layout);
}
