// Opening of the input, choice of its first audio stream, decoder and resampler set-up.
#include "playback/decoder_pipeline.h"

#include "common/player_controls.h"
#include "playback/input_allow_list.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <strings.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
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

// The open of an HTTP(S) input that declares no length gives up once it has read this much. An
// audio stream's header comes within a few KiB, but a demuxer that takes a text body for its
// own format (a PLS playlist passes for song lyrics) reads it to its end, and a body without an
// end would then hold the set-up until its time runs out. The playlist fetch has the same bound.
constexpr int64_t open_byte_budget = 1 << 20;

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// What the interrupt callback of every input reads, as its opaque. The library may call the
// callback on a thread of its own as well (a protocol that reads ahead in the background), so
// the fields below `reading_thread` belong to the thread that opens and reads the input and
// are touched only there; the device is fed on that thread alone.
struct read_interrupt {
    std::atomic<bool> armed{false}; // a quit abandons a blocking read
    // When the set-up under way gives up (`setup_time_budget_ms` after it began); 0 when it is
    // not bounded. An HLS list whose segments keep failing would otherwise be reloaded for
    // minutes.
    std::atomic<int64_t> deadline_ms{0};
    std::atomic<std::thread::id> reading_thread{};
    // Called while a read waits; set by the playback loop.
    void (*wait_hook)(void*) = nullptr;
    void* wait_context = nullptr;
    // The bytes of the open under way, while they are counted; null otherwise.
    AVIOContext* bounded_bytes = nullptr;
};
read_interrupt interrupt_state;

bool on_reading_thread(const read_interrupt& state) {
    return state.reading_thread.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

int interrupt_blocking_read(void* opaque) {
    auto* state = static_cast<read_interrupt*>(opaque);
    bool reader = on_reading_thread(*state);
    if (reader && state->wait_hook) {
        state->wait_hook(state->wait_context);
    }
    if (state->armed.load(std::memory_order_relaxed) &&
        !controls.running.load(std::memory_order_relaxed)) {
        return 1;
    }
    if (reader && state->bounded_bytes && state->bounded_bytes->pos > open_byte_budget) {
        return 1;
    }
    int64_t deadline = state->deadline_ms.load(std::memory_order_relaxed);
    return deadline != 0 && now_ms() > deadline;
}

// The reason for the last certificate that the TLS layer refused during the set-up under way.
// The log callback may be called on the library's own threads too.
std::mutex refusal_lock;
std::string refusal_reason;

void keep_certificate_refusal(void* object, int level, const char* format, va_list args) {
    if (level > AV_LOG_ERROR || !object || !format || !is_certificate_refusal(format)) {
        return;
    }
    // The TLS layer logs as its connection, whose name is that of its protocol.
    const AVClass* log_class = *static_cast<const AVClass**>(object);
    if (!log_class || !log_class->item_name || strcmp(log_class->item_name(object), "tls") != 0) {
        return;
    }
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> guard(refusal_lock);
    refusal_reason = text;
}

void forget_certificate_refusal() {
    std::lock_guard<std::mutex> guard(refusal_lock);
    refusal_reason.clear();
}

std::string take_certificate_refusal() {
    std::lock_guard<std::mutex> guard(refusal_lock);
    std::string reason;
    reason.swap(refusal_reason);
    return reason;
}

// Reports a failed step: to `failure` when the caller takes it, else on standard error.
bool fail(const char* message, decoder_pipeline* pipeline, pipeline_failure* failure,
          bool input_unopened = false) {
    std::string refusal = take_certificate_refusal();
    if (failure) {
        *failure = pipeline_failure{message, input_unopened, false, std::move(refusal)};
    } else {
        if (input_unopened) {
            controls.running.store(false, std::memory_order_relaxed);
        }
        if (!refusal.empty()) {
            fputs(certificate_refusal_line(refusal).c_str(), stderr);
        }
        if (message) {
            fputs(message, stderr);
        }
    }
    close_decoder_pipeline(pipeline);
    return false;
}

} // namespace

void capture_library_log() {
    // Error lines are the only ones that the callback looks at; it prints none of them.
    av_log_set_level(AV_LOG_ERROR);
    av_log_set_callback(keep_certificate_refusal);
}

bool is_certificate_refusal(const char* format) {
    // GnuTLS's checks after the handshake, as the library's TLS layer words them.
    static const char* const refusals[] = {
        "Peer certificate failed verification\n",
        "Unable to verify peer certificate: %s\n",
        "The certificate's owner does not match hostname %s\n",
        "Unsupported certificate type\n",
    };
    for (const char* refusal : refusals) {
        if (strcmp(format, refusal) == 0) {
            return true;
        }
    }
    return false;
}

std::string certificate_refusal_line(std::string_view reason) {
    if (reason.ends_with('\n')) {
        reason.remove_suffix(1);
    }
    std::string line = "Certificado TLS recusado: ";
    for (char c : reason.substr(0, certificate_reason_limit)) {
        line += c >= 0x20 && c < 0x7f ? c : '?';
    }
    line += '\n';
    return line;
}

void arm_read_interrupt() {
    interrupt_state.armed.store(true, std::memory_order_relaxed);
}

void set_read_wait_hook(void (*hook)(void* context), void* context) {
    interrupt_state.reading_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    interrupt_state.wait_hook = hook;
    interrupt_state.wait_context = context;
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
// `stream_probe_bytes` until a match of `demuxers` is sure or `longest_stream_probe_bytes` have
// been read, when the best match so far counts. A round won by a format off the list counts as
// one without a match: a few frames of a stream may pass for something else. The bytes read
// stay for the demuxer. Null when nothing listed matches or the read fails.
const AVInputFormat* probe_stream_format(AVIOContext* bytes, const char* address,
                                         const char* demuxers) {
    for (int size = stream_probe_bytes;; size *= 2) {
        const AVInputFormat* format = nullptr;
        int score = av_probe_input_buffer2(bytes, &format, address, nullptr, 0, size);
        bool last = size >= longest_stream_probe_bytes;
        if (!demuxer_allowed(format, demuxers)) {
            format = nullptr;
            score = score < 0 ? score : AVERROR_INVALIDDATA;
        }
        if (score >= sure_probe_score || (last && format)) {
            return format;
        }
        // Nothing matched (or two formats tied) in this round: the next one may tell.
        if (last || (score < 0 && score != AVERROR_INVALIDDATA)) {
            return nullptr;
        }
    }
}

// What the media library would use to open a nested address (an HLS list, segment or key),
// taken from the first context made here: its own default, which keeps the input's allow-list
// and interrupt callback.
int (*library_io_open)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) = nullptr;

// Opens a nested address of an input as the library would, with the server's certificate
// checked: the HLS demuxer passes only a few options of the input on to its requests.
int open_nested_checked(AVFormatContext* input, AVIOContext** bytes, const char* address, int flags,
                        AVDictionary** options) {
    AVDictionary* checked = nullptr;
    if (options) {
        av_dict_copy(&checked, *options, 0);
    }
    av_dict_set(&checked, "tls_verify", "1", 0);
    int result = library_io_open(input, bytes, address, flags, &checked);
    if (options) {
        av_dict_free(options);
        *options = checked;
    } else {
        av_dict_free(&checked);
    }
    return result;
}

// Opens the address of `pipeline`: the first open and every reconnection go through here. Only
// the read time-out and the certificate check are asked for: the library's own reconnection on
// network or HTTP errors would retry the first connection at start-up and give up for good after
// its longest wait, and it never sees a live stream's end, which reaches it as an error. Returns
// null on failure, with `unreachable` set when the server of an HTTP(S) input could not be
// reached, was refused or gave no body.
AVFormatContext* open_input(const decoder_pipeline* pipeline, bool* unreachable = nullptr) {
    input_allow_list allowed = allow_list_for(pipeline->address, pipeline->from_network);
    // The interrupt callback reaches the network layer only when it is set before the open.
    AVFormatContext* input = avformat_alloc_context();
    if (!input) {
        return nullptr;
    }
    input->interrupt_callback.callback = interrupt_blocking_read;
    input->interrupt_callback.opaque = &interrupt_state;
    if (!library_io_open) {
        library_io_open = input->io_open;
    }
    input->io_open = open_nested_checked;
    if (is_local_file(pipeline->address)) {
        input->format_probesize = file_probe_bytes;
    } else {
        input->format_probesize = stream_probe_bytes;
        input->max_analyze_duration = stream_analyze_duration_us;
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "rw_timeout", read_timeout_us, 0);
    // The TLS layer checks nothing unless asked. HTTP passes the option on to the connection of
    // every redirect and reconnection; the nested opens get it from `open_nested_checked`.
    av_dict_set(&options, "tls_verify", "1", 0);
    // The allow-lists go with the input to every protocol and demuxer that it opens in turn.
    av_dict_set(&options, "protocol_whitelist", allowed.protocols, 0);
    av_dict_set(&options, "format_whitelist", allowed.demuxers, 0);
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
            interrupt_state.bounded_bytes = bytes;
        }
        format = probe_stream_format(bytes, pipeline->address, allowed.demuxers);
        if (!format) {
            interrupt_state.bounded_bytes = nullptr;
            av_dict_free(&options);
            avformat_free_context(input);
            avio_closep(&bytes);
            return nullptr;
        }
    }
    // avformat_open_input frees a context passed in when it fails, but not bytes of our own.
    int result = avformat_open_input(&input, pipeline->address, format, &options);
    interrupt_state.bounded_bytes = nullptr;
    av_dict_free(&options);
    if (result != 0) {
        avio_closep(&bytes);
        return nullptr;
    }
    return input;
}

// Bounds the set-up of `address` in time while it lives, unless it is a local file.
// The thread that makes the bound is the one that opens and reads.
struct setup_bound {
    explicit setup_bound(const char* address) {
        interrupt_state.reading_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
        if (!is_local_file(address)) {
            interrupt_state.deadline_ms.store(now_ms() + setup_time_budget_ms,
                                              std::memory_order_relaxed);
        }
    }
    ~setup_bound() { interrupt_state.deadline_ms.store(0, std::memory_order_relaxed); }
    setup_bound(const setup_bound&) = delete;
    setup_bound& operator=(const setup_bound&) = delete;
};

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
    pipeline->segmented = input->iformat && (strcmp(input->iformat->name, "hls") == 0 ||
                                             strcmp(input->iformat->name, "dash") == 0);
    pipeline->local = is_local_file(pipeline->address);
    pipeline->live = is_http_address(pipeline->address) && !pipeline->segmented && input->pb;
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
    forget_certificate_refusal();
    setup_bound bound(address);
    bool unreachable = false;
    pipeline->input = open_input(pipeline, &unreachable);
    if (pipeline->input) {
        pipeline->opens++;
    }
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
    setup_bound bound(pipeline->address);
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
    pipeline->opens++;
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
