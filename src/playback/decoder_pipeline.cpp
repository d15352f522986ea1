// Opening of the input, choice of its first audio stream, decoder and resampler set-up.
#include "playback/decoder_pipeline.h"

#include "common/player_controls.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace {

// Probing of a stream's format. A radio stream starts in the middle of a frame, so an MP3
// stream never gives the library's probe what it counts as a sure match (a score above 25: it
// gets 25 for a handful of frames in a row, 51 only when the bytes start on a frame), and the
// library would read up to its limit (1 MiB, in practice 128 KiB) while a live stream stays
// silent. A stream is probed in rounds of our own instead, the first of 2 KiB (a few MP3 frames,
// about 0.13 s of a 128 kbit/s stream), doubling while the best match is weaker than
// `sure_probe_score`: at 2 KiB a 320 kbit/s stream holds only two frames, and lyrics, image or
// game formats then win with scores of 5 to 12. A local file is read at once, so it keeps the
// library's own probe, up to 16 KiB, which takes random bytes for a format less often.
constexpr int stream_probe_bytes = 2048;
constexpr int longest_stream_probe_bytes = 64 * 1024;
constexpr int sure_probe_score = AVPROBE_SCORE_EXTENSION / 2;
constexpr int file_probe_bytes = 16 * 1024;

// Reading the stream information stops after this much of a stream has been analysed. The
// library's default reads about 50 MP3 frames from a stream that has no duration, over a
// second of a live stream without a burst, while the rate and layout come with the first
// frame; a rate that only decoding reveals is handled by the playback loop, which sets the
// resampler up again for it.
constexpr int64_t stream_analyze_duration_us = 100000;

// A connection that delivers nothing for this long while the player waits for it counts as
// broken: the read (or the open) fails with a time-out. A Wi-Fi link that died without closing
// the connection looks like this. The media library asks for microseconds.
constexpr const char* read_timeout_us = "10000000";

// The open of an HTTP(S) input that declares no length gives up once it has read this much, or
// after this long. An audio stream's header comes within a few KiB, but a demuxer that takes a
// text body for its own format (a PLS playlist passes for song lyrics) reads it to its end, and
// a body without an end would then hold the set-up for ever. The playlist fetch has the same
// bounds.
constexpr int64_t open_byte_budget = 1 << 20;
constexpr int64_t open_time_budget_ms = 10000;

std::atomic<bool> read_interrupt_armed{false};

// Called while a read waits; set by the playback loop, which runs on the same thread.
void (*read_wait_hook)(void*) = nullptr;
void* read_wait_context = nullptr;

// The bytes of the open under way, while it is bounded; null otherwise. Every input is opened
// and read on the main thread, where the interrupt callback is called too.
AVIOContext* bounded_bytes = nullptr;
int64_t bounded_deadline_ms = 0;

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool open_over_budget() {
    return bounded_bytes &&
           (bounded_bytes->pos > open_byte_budget || now_ms() > bounded_deadline_ms);
}

int interrupt_blocking_read(void*) {
    if (read_wait_hook) {
        read_wait_hook(read_wait_context);
    }
    if (read_interrupt_armed.load(std::memory_order_relaxed) &&
        !controls.running.load(std::memory_order_relaxed)) {
        return 1;
    }
    return open_over_budget();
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

void set_read_wait_hook(void (*hook)(void* context), void* context) {
    read_wait_hook = hook;
    read_wait_context = context;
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

namespace {

// Closes an input, and its connection when that was made here.
void close_input(AVFormatContext** input) {
    AVIOContext* bytes =
        *input && ((*input)->flags & AVFMT_FLAG_CUSTOM_IO) ? (*input)->pb : nullptr;
    avformat_close_input(input);
    avio_closep(&bytes);
}

bool is_http_address(const char* address) {
    const char* protocol = avio_find_protocol_name(address);
    return protocol && (strcmp(protocol, "http") == 0 || strcmp(protocol, "https") == 0);
}

// The format of the stream that `bytes` delivers, probed in rounds that double from
// `stream_probe_bytes` until a match is sure or `longest_stream_probe_bytes` have been read,
// when the best match so far counts. The bytes read stay for the demuxer. Null when nothing
// matches or the read fails.
const AVInputFormat* probe_stream_format(AVIOContext* bytes, const char* address) {
    for (int size = stream_probe_bytes;; size *= 2) {
        const AVInputFormat* format = nullptr;
        int score = av_probe_input_buffer2(bytes, &format, address, nullptr, 0, size);
        bool last = size >= longest_stream_probe_bytes;
        if (score >= sure_probe_score || (last && format)) {
            return format;
        }
        // Nothing matched (or two formats tied) in this round: the next one may tell.
        if (last || (score < 0 && score != AVERROR_INVALIDDATA)) {
            return nullptr;
        }
    }
}

// Opens the address of `pipeline`: the first open and every reconnection go through here. Only
// the read time-out is asked for: the library's own reconnection on network or HTTP errors would
// retry the first connection at start-up and give up for good after its longest wait, and it
// never sees a live stream's end, which reaches it as an error. Returns null on failure, with
// `unreachable` set when the server of an HTTP(S) input could not be reached or gave no body.
AVFormatContext* open_input(const decoder_pipeline* pipeline, bool* unreachable = nullptr) {
    // The interrupt callback reaches the network layer only when it is set before the open.
    AVFormatContext* input = avformat_alloc_context();
    if (!input) {
        return nullptr;
    }
    input->interrupt_callback.callback = interrupt_blocking_read;
    const char* protocol = avio_find_protocol_name(pipeline->address);
    if (protocol && strcmp(protocol, "file") == 0) {
        input->format_probesize = file_probe_bytes;
    } else {
        input->format_probesize = stream_probe_bytes;
        input->max_analyze_duration = stream_analyze_duration_us;
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "rw_timeout", read_timeout_us, 0);
    // The allow-list goes with the input to every protocol and demuxer that it opens in turn.
    if (pipeline->from_network) {
        av_dict_set(&options, "protocol_whitelist", network_protocols, 0);
    }
    // An HTTP(S) input's connection is made here rather than by the library, so that its length
    // is known before the demuxer reads, and the bytes it reads can be counted while it opens.
    AVIOContext* bytes = nullptr;
    const AVInputFormat* format = nullptr;
    if (is_http_address(pipeline->address)) {
        AVDictionary* connection_options = nullptr;
        av_dict_copy(&connection_options, options, 0);
        int connected = avio_open2(&bytes, pipeline->address, AVIO_FLAG_READ,
                                   &input->interrupt_callback, &connection_options);
        av_dict_free(&connection_options);
        if (connected < 0) {
            if (unreachable) {
                *unreachable = true;
            }
            av_dict_free(&options);
            avformat_free_context(input);
            return nullptr;
        }
        input->pb = bytes;
        input->flags |= AVFMT_FLAG_CUSTOM_IO;
        if (avio_size(bytes) < 0) {
            bounded_bytes = bytes;
            bounded_deadline_ms = now_ms() + open_time_budget_ms;
        }
        format = probe_stream_format(bytes, pipeline->address);
        if (!format) {
            bounded_bytes = nullptr;
            av_dict_free(&options);
            avformat_free_context(input);
            avio_closep(&bytes);
            return nullptr;
        }
    }
    // avformat_open_input frees a context passed in when it fails, but not bytes of our own.
    int result = avformat_open_input(&input, pipeline->address, format, &options);
    bounded_bytes = nullptr;
    av_dict_free(&options);
    if (result != 0) {
        avio_closep(&bytes);
        return nullptr;
    }
    return input;
}

// Steps after the open: stream information, the first audio stream, its decoder and the
// decoder's channels. Returns the message of the failed step, or null. On failure the context
// made here is freed; `input` stays the caller's.
const char* open_audio_decoder(AVFormatContext* input, int* stream_index, const AVCodec** decoder,
                               AVCodecContext** decoder_context) {
    if (avformat_find_stream_info(input, nullptr) < 0) {
        return "Erro ao obter info do stream\n";
    }
    *stream_index = -1;
    for (unsigned i = 0; i < input->nb_streams; i++) {
        if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            *stream_index = static_cast<int>(i);
            break;
        }
    }
    if (*stream_index < 0) {
        return "Stream de áudio não encontrado\n";
    }
    AVCodecParameters* parameters = input->streams[*stream_index]->codecpar;
    *decoder = avcodec_find_decoder(parameters->codec_id);
    if (!*decoder) {
        return "Decoder não encontrado\n";
    }
    AVCodecContext* context = avcodec_alloc_context3(*decoder);
    if (!context) {
        return "Falha ao alocar contexto do codec\n";
    }
    const char* failure = nullptr;
    if (avcodec_parameters_to_context(context, parameters) < 0) {
        failure = "Erro ao copiar parâmetros\n";
    } else if (avcodec_open2(context, *decoder, nullptr) < 0) {
        failure = "Erro ao abrir codec\n";
    } else {
        // A layout without channels counts as channel count 0: take the stream's count then.
        if (context->ch_layout.nb_channels < 1) {
            int channels = parameters->ch_layout.nb_channels;
            av_channel_layout_uninit(&context->ch_layout);
            context->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
            context->ch_layout.nb_channels = channels > 0 ? channels : 0;
        }
        if (context->ch_layout.nb_channels < 1) {
            failure = "Número de canais inválido\n";
        }
    }
    if (failure) {
        avcodec_free_context(&context);
        return failure;
    }
    AVChannelLayout layout{};
    normalize_layout(&context->ch_layout, &layout);
    av_channel_layout_uninit(&context->ch_layout);
    context->ch_layout = layout;
    *decoder_context = context;
    return nullptr;
}

// Notes what the opened input is like: whether it declared its length and, if it also takes
// byte ranges, lets the library resume a broken transfer from the byte where it broke. The
// library may do so only now: asked at the open, it would also retry a first connection.
void note_input_kind(decoder_pipeline* pipeline) {
    AVFormatContext* input = pipeline->input;
    // A playlist format reads its segments through connections of its own.
    bool playlist = input->iformat && (strcmp(input->iformat->name, "hls") == 0 ||
                                       strcmp(input->iformat->name, "dash") == 0);
    pipeline->live = is_http_address(pipeline->address) && !playlist && input->pb;
    pipeline->length_known = pipeline->live && avio_size(input->pb) >= 0;
    pipeline->resumable =
        pipeline->length_known && (input->pb->seekable & AVIO_SEEKABLE_NORMAL) &&
        av_opt_set(input->pb, "reconnect", "1", AV_OPT_SEARCH_CHILDREN) >= 0 &&
        av_opt_set(input->pb, "reconnect_delay_max", "0", AV_OPT_SEARCH_CHILDREN) >= 0;
}

} // namespace

bool open_decoder_pipeline(const char* address, bool from_network, decoder_pipeline* pipeline,
                           pipeline_failure* failure) {
    *pipeline = decoder_pipeline{};
    pipeline->address = address;
    pipeline->from_network = from_network;
    bool unreachable = false;
    pipeline->input = open_input(pipeline, &unreachable);
    if (!pipeline->input) {
        fail("Erro ao abrir stream\n", pipeline, failure, true);
        if (failure) {
            failure->unreachable = unreachable;
        }
        return false;
    }
    const char* message = open_audio_decoder(pipeline->input, &pipeline->audio_stream_index,
                                             &pipeline->decoder, &pipeline->decoder_context);
    if (message) {
        return fail(message, pipeline, failure);
    }
    pipeline->stream_parameters = pipeline->input->streams[pipeline->audio_stream_index]->codecpar;
    note_input_kind(pipeline);

    AVCodecContext* context = pipeline->decoder_context;
    if (!setup_resampler(pipeline, &context->ch_layout, context->sample_fmt,
                         context->sample_rate)) {
        return fail(nullptr, pipeline, failure);
    }
    return true;
}

void drop_input(decoder_pipeline* pipeline) {
    pipeline->stream_parameters = nullptr;
    close_input(&pipeline->input);
}

bool reopen_input(decoder_pipeline* pipeline) {
    drop_input(pipeline);
    AVFormatContext* input = open_input(pipeline);
    if (!input) {
        return false;
    }
    int stream_index = -1;
    const AVCodec* decoder = nullptr;
    AVCodecContext* context = nullptr;
    if (open_audio_decoder(input, &stream_index, &decoder, &context)) {
        close_input(&input);
        return false;
    }
    avcodec_free_context(&pipeline->decoder_context);
    pipeline->input = input;
    pipeline->audio_stream_index = stream_index;
    pipeline->stream_parameters = input->streams[stream_index]->codecpar;
    pipeline->decoder = decoder;
    pipeline->decoder_context = context;
    note_input_kind(pipeline);
    return true;
}

void resume_input(decoder_pipeline* pipeline) {
    if (pipeline->input && pipeline->input->pb) {
        pipeline->input->pb->eof_reached = 0;
        pipeline->input->pb->error = 0;
    }
}

void close_decoder_pipeline(decoder_pipeline* pipeline) {
    free_resampler(pipeline);
    avcodec_free_context(&pipeline->decoder_context);
    close_input(&pipeline->input);
    av_channel_layout_uninit(&pipeline->resampler_in.layout);
}
