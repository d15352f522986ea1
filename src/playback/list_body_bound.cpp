#include "playback/list_body_bound.h"

#include "directory/playlist_download.h"

#include <cstring>
#include <memory>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

const int64_t list_body_limit = static_cast<int64_t>(playlist_body_limit);
const int64_t list_setup_limit = 8 * list_body_limit;

namespace {

// What every HLS list starts with; the demuxer rejects any body whose first line is not it.
constexpr char list_head[] = "#EXTM3U";
constexpr size_t list_head_size = sizeof list_head - 1;

constexpr int wrapper_buffer_size = 32 * 1024;

// The opaque of a wrapper. The library searches an AVIOContext's options through its opaque as
// an object with a class of its own, so `av_class` comes first and leads on to `inner`.
struct counted_body {
    const AVClass* av_class;
    AVIOContext* inner;             // owned with the wrapper
    int64_t given = 0;              // bytes handed to the reader so far
    char head[list_head_size] = {}; // the body's first bytes, to tell a list
    bool list = false;              // the body opens as a list: it is held to the bounds
    list_body_budget* budget;       // the input's, shared by all its lists
};

void* counted_body_child(void* object, void* previous) {
    return previous ? nullptr : static_cast<counted_body*>(object)->inner;
}

const AVClass counted_body_class = [] {
    AVClass c{};
    c.class_name = "counted list body";
    c.item_name = av_default_item_name;
    c.version = LIBAVUTIL_VERSION_INT;
    c.child_next = counted_body_child;
    return c;
}();

int read_counted(void* opaque, uint8_t* buffer, int size) {
    auto* body = static_cast<counted_body*>(opaque);
    int got = avio_read_partial(body->inner, buffer, size);
    if (got <= 0) {
        return got == 0 ? AVERROR_EOF : got;
    }
    if (body->given < static_cast<int64_t>(list_head_size)) {
        size_t at = static_cast<size_t>(body->given);
        size_t n = std::min(list_head_size - at, static_cast<size_t>(got));
        memcpy(body->head + at, buffer, n);
        body->list = at + n == list_head_size && memcmp(body->head, list_head, list_head_size) == 0;
    }
    body->given += got;
    if (!body->list) {
        return got;
    }
    list_body_budget* budget = body->budget;
    if (budget->in_setup) {
        budget->setup_bytes += got;
    }
    if (body->given > list_body_limit || budget->setup_bytes > list_setup_limit) {
        budget->past_bound.store(true, std::memory_order_relaxed);
        return AVERROR(EFBIG);
    }
    return got;
}

int64_t seek_counted(void* opaque, int64_t, int whence) {
    auto* body = static_cast<counted_body*>(opaque);
    if (whence == AVSEEK_SIZE) {
        return avio_size(body->inner);
    }
    return AVERROR(ENOSYS);
}

} // namespace

AVIOContext* wrap_list_body(AVIOContext* inner, list_body_budget* budget) {
    auto body = std::make_unique<counted_body>();
    body->av_class = &counted_body_class;
    body->inner = inner;
    body->budget = budget;
    auto* buffer = static_cast<unsigned char*>(av_malloc(wrapper_buffer_size));
    if (!buffer) {
        return nullptr;
    }
    AVIOContext* wrapper = avio_alloc_context(buffer, wrapper_buffer_size, 0, body.get(),
                                              read_counted, nullptr, seek_counted);
    if (!wrapper) {
        av_free(buffer);
        return nullptr;
    }
    body.release();
    return wrapper;
}

bool is_wrapped_list_body(const AVIOContext* bytes) {
    return bytes && bytes->read_packet == read_counted;
}

void close_list_body(AVIOContext** bytes) {
    if (!is_wrapped_list_body(*bytes)) {
        avio_closep(bytes);
        return;
    }
    std::unique_ptr<counted_body> body(static_cast<counted_body*>((*bytes)->opaque));
    av_freep(&(*bytes)->buffer);
    avio_context_free(bytes);
    avio_closep(&body->inner);
}
