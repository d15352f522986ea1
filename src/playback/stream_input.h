// The input of a stream: its open under the allow-lists with checked certificates and bounds,
// its probe, what kind of input it is, its resumption and its close.
#pragma once

#include "playback/list_body_bound.h"

#include <atomic>
#include <cstdint>
#include <thread>

struct AVFormatContext;
struct AVIOContext;
struct AVDictionary;

// Opening an input and reading its stream information (HLS fetches its lists and first segments
// then) give up after this long, unless the input is a local file.
constexpr long setup_time_budget_ms = 10000;

using io_open_function = int (*)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);
using io_close_function = int (*)(AVFormatContext*, AVIOContext*);

// The record behind the interrupt callback of every context made for an input, its `opaque`;
// the opener of the input's nested addresses reads it too. The library may call the callback on
// a thread of its own (UDP's receiver), so the atomics may be read anywhere; the rest belongs to
// the thread that opens and reads, `reading_thread`.
struct input_interrupt {
    std::atomic<bool> quit_interrupts{false}; // a quit abandons a blocking read
    // When the set-up under way gives up; 0 when it is not bounded. An HLS list whose segments
    // keep failing would otherwise be reloaded for minutes.
    std::atomic<int64_t> deadline_ms{0};
    std::atomic<std::thread::id> reading_thread{}; // the one thread that is fed and counted
    // The playback loop's feeding of the device, called whenever the library checks for an
    // interrupt while a read blocks (at least every 0.1 s), on the reading thread.
    void (*feed)(void* context) = nullptr;
    void* feed_context = nullptr; // what `feed` is called with
    // The bytes of the open under way while they are counted; null otherwise.
    AVIOContext* bounded_bytes = nullptr;
    // The library's own opener of nested addresses (an HLS list, segment or key), which keeps the
    // input's allow-list and interrupt callback; the checked opener calls it.
    io_open_function library_io_open = nullptr;
    // The library's own closer of what its opener opened, for everything but our wrappers.
    io_close_function library_io_close = nullptr;
    // The bounds of its HLS lists. Once one is past, every blocking read of the input gives up,
    // so that its open fails, or its stream ends as after a failed read.
    list_body_budget lists;
};

struct stream_input {
    const char* address = nullptr;      // borrowed; opened again when a live input is reconnected
    bool from_network = false;          // the address came from the network, not from the user
    AVFormatContext* context = nullptr; // owned; null while a reconnection waits
    uint64_t opens = 0;                 // inputs opened so far: a new count is a new input
    // An HTTP(S) input: after its end or a break the playback loop opens it again, unless it
    // declared its length and was read to that end. Other protocols (RTSP, RTMP, HLS) are not.
    bool live = false;
    bool length_known = false; // the opened input declared its length
    // Known length and byte ranges, with the library's range reconnection on: a broken transfer
    // goes on from the byte where it broke.
    bool resumable = false;
    bool local = false;     // a local file: its reads never wait for a server
    bool segmented = false; // HLS or DASH: each segment is asked for when the last is used up
    // When the resolving of the address that this input is part of gives up (a playlist's
    // entries are tried within one bound): the set-up ends by then. 0 for no such bound.
    int64_t resolve_deadline_ms = 0;
    input_interrupt interrupt;
};

// Makes `input` a fresh one for `address`, nothing opened, no read interrupted by a quit.
void reset_stream_input(stream_input* input, const char* address, bool from_network);

// The deadline of the set-up of `input` while it lives: `setup_time_budget_ms` from now, or
// the input's `resolve_deadline_ms` when that is sooner and not 0; none for a local file. Its
// HLS lists count against `list_setup_limit` meanwhile. The thread that makes it is the one that
// opens and reads.
struct setup_deadline {
    explicit setup_deadline(stream_input* input);
    ~setup_deadline();
    setup_deadline(const setup_deadline&) = delete;
    setup_deadline& operator=(const setup_deadline&) = delete;
    input_interrupt* interrupt;
};

// Opens the address of `input` (the first open and every reconnection) and returns the new
// context, which `input` does not hold yet; null on failure (at once, before any connection,
// for an address from the network that is no stream address), with `unreachable` (when given) set
// when the server of an HTTP(S) input could not be reached, was refused or gave no body. Only
// the demuxers and protocols of the address's allow-list (by `from_network`) are used; every TLS
// connection of the input, nested ones included, checks the server's certificate; an input that
// declares no length gives up its open after 1 MiB; every HLS list body (the first, each variant
// and rendition, every reload) is held to `list_body_limit`; under a `setup_deadline`, the open
// gives up by its deadline.
AVFormatContext* open_input(stream_input* input, bool* unreachable);

// Makes `context`, just opened by `open_input`, the one that `input` holds and reads: a new
// open, counted in `opens`.
void adopt_input_context(stream_input* input, AVFormatContext* context);

// Notes what the input held is like (`segmented`, `local`, `live`, `length_known`).
void classify_input(stream_input* input);

// Turns the library's range reconnection on for an input that `classify_input` found of known
// length whose server takes byte ranges, and notes it as `resumable`. Only once its stream
// information has been read: asked to resume any earlier, the library would also retry a first
// connection.
void enable_range_reconnection(stream_input* input);

// Closes a context that `open_input` made, and the connection made for it here. The pipeline
// closes the context that an input holds with it (`drop_input`).
void close_input_context(AVFormatContext** context);

// Clears the error of a resumable input, so that the next read asks the server for the bytes
// from where the connection broke (the library's range reconnection, one request per read).
void resume_input(stream_input* input);

// From now on a blocking read of `input` is abandoned as soon as `running` is false. Called
// when playback starts, so that a quit during set-up still lets set-up complete.
void arm_read_interrupt(stream_input* input);

// While a read of `input` blocks, `feed` is called with `context` on the calling thread (the
// one that reads). Null for none.
void set_read_wait_feed(stream_input* input, void (*feed)(void* context), void* context);
