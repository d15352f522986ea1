#include "playback/stream_input.h"

#include "common/address_scheme.h"
#include "common/monotonic_clock.h"
#include "common/player_controls.h"
#include "playback/input_allow_list.h"

#include <algorithm>
#include <cstring>
#include <string_view>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/opt.h>
}

namespace {

// A radio stream starts in the middle of a frame, so an MP3 stream never gives the library's
// probe a sure match and it would read up to 128 KiB while a live stream stays silent. A stream
// is probed in rounds of our own instead, from 2 KiB (a few MP3 frames), doubling while the best
// match is weaker than `sure_probe_score`. A local file is read at once, so it keeps the
// library's own probe, up to 16 KiB.
constexpr int stream_probe_bytes = 2048;
constexpr int longest_stream_probe_bytes = 64 * 1024;
constexpr int sure_probe_score = AVPROBE_SCORE_EXTENSION / 2;
constexpr int file_probe_bytes = 16 * 1024;

// The rate and layout come with a stream's first frame; one that only decoding reveals is
// handled by refitting the resampler. The library's default would read over a second of a
// live stream.
constexpr int64_t stream_analyze_duration_us = 100000;

// A connection that delivers nothing for this long counts as broken (a Wi-Fi link that died
// without closing it), in the library's microseconds.
constexpr const char* read_timeout_us = "10000000";

// Where a live HLS list is joined, in segments from its end (the library's default is 3).
// What plays lags the segmenter by about this many segments, and a segmenter that pauses is
// heard only once that lag is used up: the segment it was writing when it stopped is lost (up
// to one segment), its first segment after the return is listed one segment's length later,
// and the demuxer finds it at its next reload of the list (within half a segment). Six 2 s
// segments (12 to 14 s) ride out a pause of 5 s in any phase; three ride out less than 1 s in
// the worst. A shorter list is joined at its first segment.
constexpr const char* live_list_start_segments = "-6";

// The open of an HTTP(S) input that declares no length gives up once it has read this much: a
// demuxer that takes a text body for its own format (a PLS playlist passes for song lyrics)
// would read a body without an end until its time runs out.
constexpr int64_t open_byte_budget = 1 << 20;

bool on_reading_thread(const input_interrupt& interrupt) {
    return interrupt.reading_thread.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

// The interrupt callback of every context of an input, with its `input_interrupt` as `opaque`.
// On the reading thread it first feeds the device (the loop's `feed`), so that a read that waits
// for a server does not starve it.
int interrupt_blocking_read(void* opaque) {
    auto* interrupt = static_cast<input_interrupt*>(opaque);
    bool reader = on_reading_thread(*interrupt);
    if (reader && interrupt->feed) {
        interrupt->feed(interrupt->feed_context);
    }
    if (interrupt->quit_interrupts.load(std::memory_order_relaxed) &&
        !controls.running.load(std::memory_order_relaxed)) {
        return 1;
    }
    if (reader && interrupt->bounded_bytes && interrupt->bounded_bytes->pos > open_byte_budget) {
        return 1;
    }
    if (interrupt->lists.past_bound.load(std::memory_order_relaxed)) {
        return 1;
    }
    int64_t deadline = interrupt->deadline_ms.load(std::memory_order_relaxed);
    return deadline != 0 && now_ms() > deadline;
}

bool is_hls(const AVInputFormat* format) {
    return format && strcmp(format->name, "hls") == 0;
}

// Whether a demuxer may open `address` by itself: a web address (HLS's AES-128 segments go
// through the crypto layer over one) or a local file, which the allow-list keeps to local
// inputs. The lower layers and the proxy tunnel would take their options from the address.
bool nested_address_allowed(std::string_view address) {
    if (address.starts_with("crypto+") || address.starts_with("crypto:")) {
        address.remove_prefix(7);
    }
    const char* protocol = avio_find_protocol_name(address.data());
    return protocol && (strcmp(protocol, "http") == 0 || strcmp(protocol, "https") == 0 ||
                        strcmp(protocol, "file") == 0);
}

// Opens a nested address of an input as the library would, with the server's certificate
// checked: the HLS demuxer passes only a few options of the input on to its requests. A context
// that is not one of ours has no record to take the library's opener from: it opens nothing.
// What the HLS demuxer opens is read through the bound on list bodies.
int open_nested_checked(AVFormatContext* context, AVIOContext** bytes, const char* address,
                        int flags, AVDictionary** options) {
    if (context->interrupt_callback.callback != interrupt_blocking_read) {
        return AVERROR(EPERM);
    }
    // Before a demuxer runs, this opens the input's own address, checked already.
    if (context->iformat && !nested_address_allowed(address)) {
        return AVERROR(EPERM);
    }
    auto* interrupt = static_cast<input_interrupt*>(context->interrupt_callback.opaque);
    AVDictionary* checked = nullptr;
    if (options) {
        av_dict_copy(&checked, *options, 0);
    }
    av_dict_set(&checked, "tls_verify", "1", 0);
    int result = interrupt->library_io_open(context, bytes, address, flags, &checked);
    if (result >= 0 && is_hls(context->iformat)) {
        AVIOContext* counted = wrap_list_body(*bytes, &interrupt->lists);
        if (counted) {
            *bytes = counted;
        } else {
            interrupt->library_io_close(context, *bytes);
            *bytes = nullptr;
            result = AVERROR(ENOMEM);
        }
    }
    if (options) {
        av_dict_free(options);
        *options = checked;
    } else {
        av_dict_free(&checked);
    }
    return result;
}

// Closes what `open_nested_checked` opened.
int close_nested(AVFormatContext* context, AVIOContext* bytes) {
    if (is_wrapped_list_body(bytes)) {
        close_list_body(&bytes);
        return 0;
    }
    auto* interrupt = static_cast<input_interrupt*>(context->interrupt_callback.opaque);
    return interrupt->library_io_close(context, bytes);
}

bool is_http_address(const char* address) {
    const char* protocol = avio_find_protocol_name(address);
    return protocol && (strcmp(protocol, "http") == 0 || strcmp(protocol, "https") == 0);
}

// The format of the stream that `bytes` delivers, probed in rounds that double from
// `stream_probe_bytes` until a match of `demuxers` is sure or `longest_stream_probe_bytes` have
// been read, when the best match so far counts. A round won by a format off the list counts as
// one without a match. The bytes read stay for the demuxer. Null when nothing listed matches.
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

// A context for `input` whose every check reaches the input's interrupt record: the interrupt
// callback reaches the network layer only when it is set before the open.
AVFormatContext* alloc_input_context(stream_input* input) {
    AVFormatContext* context = avformat_alloc_context();
    if (!context) {
        return nullptr;
    }
    context->interrupt_callback.callback = interrupt_blocking_read;
    context->interrupt_callback.opaque = &input->interrupt;
    input->interrupt.library_io_open = context->io_open;
    context->io_open = open_nested_checked;
    input->interrupt.library_io_close = context->io_close2;
    context->io_close2 = close_nested;
    if (is_local_file(input->address)) {
        context->format_probesize = file_probe_bytes;
    } else {
        context->format_probesize = stream_probe_bytes;
        context->max_analyze_duration = stream_analyze_duration_us;
    }
    return context;
}

// The options of an open. Only the read time-out and the certificate check are asked for: the
// library's own reconnection would retry the first connection at start-up, give up for good
// after its longest wait, and never see a live stream's end, which reaches it as an error.
AVDictionary* open_options(const input_allow_list& allowed) {
    AVDictionary* options = nullptr;
    av_dict_set(&options, "rw_timeout", read_timeout_us, 0);
    // The TLS layer checks nothing unless asked. HTTP passes the option on to the connection of
    // every redirect and reconnection; the nested opens get it from `open_nested_checked`.
    av_dict_set(&options, "tls_verify", "1", 0);
    // The allow-lists go with the input to every protocol and demuxer that it opens in turn.
    av_dict_set(&options, "protocol_whitelist", allowed.protocols, 0);
    av_dict_set(&options, "format_whitelist", allowed.demuxers, 0);
    // HLS would send its reloads and segments over the connection it keeps alive, past the
    // opener and so past the bound on list bodies: each request is a connection of its own.
    av_dict_set(&options, "http_persistent", "0", 0);
    // The HLS demuxer's own (no other demuxer or protocol takes them). It asks for one segment
    // at a time: by default it asks an HTTP/1.1 server for the next segment as soon as it starts
    // on one, and on a link not much faster than the stream the two share it, so that the
    // segment being played comes at less than its real-time rate.
    av_dict_set(&options, "live_start_index", live_list_start_segments, 0);
    av_dict_set(&options, "http_multiple", "0", 0);
    return options;
}

// Connects an HTTP(S) input here rather than in the library, so that its length is known
// before the demuxer reads, and probes it; the bytes of a stream without a length are counted
// while it opens. Returns the connection, or null with `unreachable` set when none was made.
AVIOContext* connect_http_input(stream_input* input, AVFormatContext* context,
                                AVDictionary* options, const char* demuxers,
                                const AVInputFormat** format, bool* unreachable) {
    AVIOContext* bytes = nullptr;
    AVDictionary* connection_options = nullptr;
    av_dict_copy(&connection_options, options, 0);
    int connected = avio_open2(&bytes, input->address, AVIO_FLAG_READ, &context->interrupt_callback,
                               &connection_options);
    av_dict_free(&connection_options);
    if (connected < 0) {
        if (unreachable) {
            *unreachable = true;
        }
        return nullptr;
    }
    if (avio_size(bytes) < 0) {
        input->interrupt.bounded_bytes = bytes;
    }
    *format = probe_stream_format(bytes, input->address, demuxers);
    if (!*format) {
        input->interrupt.bounded_bytes = nullptr;
        avio_closep(&bytes);
    } else if (is_hls(*format)) {
        // The first list, whatever length it declares, is held like every other.
        AVIOContext* counted = wrap_list_body(bytes, &input->interrupt.lists);
        if (!counted) {
            input->interrupt.bounded_bytes = nullptr;
            avio_closep(&bytes);
        }
        bytes = counted;
    }
    return bytes;
}

} // namespace

void reset_stream_input(stream_input* input, const char* address, bool from_network) {
    input->address = address;
    input->from_network = from_network;
    input->context = nullptr;
    input->opens = 0;
    input->live = input->length_known = input->resumable = false;
    input->local = input->segmented = false;
    input_interrupt& interrupt = input->interrupt;
    interrupt.quit_interrupts.store(false, std::memory_order_relaxed);
    interrupt.deadline_ms.store(0, std::memory_order_relaxed);
    interrupt.reading_thread.store(std::thread::id{}, std::memory_order_relaxed);
    interrupt.feed = nullptr;
    interrupt.feed_context = nullptr;
    interrupt.bounded_bytes = nullptr;
    interrupt.library_io_open = nullptr;
    interrupt.library_io_close = nullptr;
    interrupt.lists.past_bound.store(false, std::memory_order_relaxed);
    interrupt.lists.in_setup = false;
    interrupt.lists.setup_bytes = 0;
    input->resolve_deadline_ms = 0;
}

setup_deadline::setup_deadline(stream_input* input) : interrupt(&input->interrupt) {
    interrupt->reading_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    interrupt->lists.in_setup = true;
    interrupt->lists.setup_bytes = 0;
    if (!is_local_file(input->address)) {
        int64_t deadline = now_ms() + setup_time_budget_ms;
        if (input->resolve_deadline_ms != 0) {
            deadline = std::min(deadline, input->resolve_deadline_ms);
        }
        interrupt->deadline_ms.store(deadline, std::memory_order_relaxed);
    }
}

setup_deadline::~setup_deadline() {
    interrupt->deadline_ms.store(0, std::memory_order_relaxed);
    interrupt->lists.in_setup = false;
}

AVFormatContext* open_input(stream_input* input, bool* unreachable) {
    // The lower layers stay usable beneath a stream protocol, but an address from the network is
    // never one of them itself: they would take their options (listen, cafile...) from it.
    if (input->from_network && !is_stream_address(input->address)) {
        return nullptr;
    }
    input->interrupt.lists.past_bound.store(false, std::memory_order_relaxed);
    input_allow_list allowed = allow_list_for(input->address, input->from_network);
    AVFormatContext* context = alloc_input_context(input);
    if (!context) {
        return nullptr;
    }
    AVDictionary* options = open_options(allowed);
    // An RTSP server from the network chooses the UDP ports its media come from, but no
    // multicast group for the player to join: unicast UDP or RTP within the TCP connection.
    if (input->from_network && has_scheme(input->address, "rtsp")) {
        av_dict_set(&options, "rtsp_transport", "udp+tcp", 0);
    }
    AVIOContext* bytes = nullptr;
    const AVInputFormat* format = nullptr;
    if (is_http_address(input->address)) {
        bytes = connect_http_input(input, context, options, allowed.demuxers, &format, unreachable);
        if (!bytes) {
            av_dict_free(&options);
            avformat_free_context(context);
            return nullptr;
        }
        context->pb = bytes;
        context->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    // avformat_open_input frees a context passed in when it fails, but not bytes of our own.
    int result = avformat_open_input(&context, input->address, format, &options);
    input->interrupt.bounded_bytes = nullptr;
    av_dict_free(&options);
    if (result != 0) {
        close_list_body(&bytes);
        return nullptr;
    }
    // A list cut at its bound may still have parsed into a playable start: it fails all the same.
    if (input->interrupt.lists.past_bound.load(std::memory_order_relaxed)) {
        close_input_context(&context);
        return nullptr;
    }
    return context;
}

void adopt_input_context(stream_input* input, AVFormatContext* context) {
    input->context = context;
    input->opens++;
}

void classify_input(stream_input* input) {
    AVFormatContext* context = input->context;
    // A playlist format reads its segments through connections of its own.
    input->segmented = context->iformat && (strcmp(context->iformat->name, "hls") == 0 ||
                                            strcmp(context->iformat->name, "dash") == 0);
    input->local = is_local_file(input->address);
    input->live = is_http_address(input->address) && !input->segmented && context->pb;
    input->length_known = input->live && avio_size(context->pb) >= 0;
}

void enable_range_reconnection(stream_input* input) {
    AVIOContext* bytes = input->context->pb;
    input->resumable = input->length_known && (bytes->seekable & AVIO_SEEKABLE_NORMAL) &&
                       av_opt_set(bytes, "reconnect", "1", AV_OPT_SEARCH_CHILDREN) >= 0 &&
                       av_opt_set(bytes, "reconnect_delay_max", "0", AV_OPT_SEARCH_CHILDREN) >= 0;
}

void close_input_context(AVFormatContext** context) {
    AVIOContext* bytes =
        *context && ((*context)->flags & AVFMT_FLAG_CUSTOM_IO) ? (*context)->pb : nullptr;
    avformat_close_input(context);
    close_list_body(&bytes);
}

void resume_input(stream_input* input) {
    if (input->context && input->context->pb) {
        input->context->pb->eof_reached = 0;
        input->context->pb->error = 0;
    }
}

void arm_read_interrupt(stream_input* input) {
    input->interrupt.quit_interrupts.store(true, std::memory_order_relaxed);
}

void set_read_wait_feed(stream_input* input, void (*feed)(void* context), void* context) {
    input->interrupt.reading_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    input->interrupt.feed = feed;
    input->interrupt.feed_context = context;
}
