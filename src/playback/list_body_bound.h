// The bound on the body of every HLS list: the bytes its demuxer reads, counted after the HTTP
// layer has decoded them (it inflates gzip and deflate whenever a server says so).
#pragma once

#include <atomic>
#include <cstdint>

struct AVIOContext;

// The bytes that `wrap_list_body` gives of one list body at most.
extern const int64_t list_body_limit;
// The bytes of all the lists of one input read during its set-up, at most: HLS reads every
// variant's list then, and keeps them all.
extern const int64_t list_setup_limit;

// What the list bodies of one input share.
struct list_body_budget {
    // A list went past a bound; the input's interrupt callback reads it on any thread.
    std::atomic<bool> past_bound{false};
    // The input is being set up: its lists count against `list_setup_limit`. This and the next
    // belong to the thread that reads.
    bool in_setup = false;
    int64_t setup_bytes = 0; // the bytes of its lists during the set-up so far
};

// The bytes of `inner` read through a counter, owned with `inner`: a body that opens as an HLS
// list ("#EXTM3U") fails its next read once it has given `list_body_limit`, or once the lists
// of the set-up have given `list_setup_limit`, and sets `past_bound` of `budget`; other bodies
// (segments, keys) are not held. The library's options of `inner` (its HTTP layer's
// "location"...) are found through the wrapper. Null (and `inner` untouched) when no memory is
// left.
AVIOContext* wrap_list_body(AVIOContext* inner, list_body_budget* budget);

// Whether `bytes` was made by `wrap_list_body`.
bool is_wrapped_list_body(const AVIOContext* bytes);

// Closes `*bytes`, a wrapper with the bytes it wraps or any other, and sets it to null.
void close_list_body(AVIOContext** bytes);
