// One HTTP GET of the station list, its body collected in memory and parsed as JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct cJSON;

// The largest station-list body taken: 64 MiB. A server that declares a longer body is refused
// before it sends any, and one that sends more is cut off.
constexpr uint64_t station_list_max_bytes = uint64_t{64} << 20;

// The most values a station list may hold: at up to 144 bytes of cJSON's tree each, the player
// stays under 700 MiB with the text beside it. Real lists hold under two million in 64 MiB.
constexpr size_t station_list_max_values = 4'000'000;

// A body received so far; `text` always ends with a zero byte after `size` bytes. The
// receiver frees `text`. The station list takes the defaults; a playlist sets its own bound
// and screen (`playlist_response_buffer`).
struct response_buffer {
    char* text = nullptr;
    uint64_t size = 0;
    uint64_t limit = station_list_max_bytes; // the most bytes taken
    // Whether a chunk may go in; a refused one stops the transfer. Null: any chunk may.
    bool (*admits)(std::string_view chunk) = nullptr;
    bool cut = false; // a chunk was refused for passing `limit`
};

// libcurl write callback: appends `element_size` × `element_count` bytes at `bytes` to the
// `response_buffer` at `target`. Returns the bytes taken; 0, which stops the transfer, when
// the size overflows, the body would pass `limit` (the buffer is then marked `cut`), `admits`
// refuses the chunk or the buffer cannot grow. A refused chunk leaves the bytes as they were.
size_t append_response_chunk(char* bytes, size_t element_size, size_t element_count, void* target);

// At least as many as the values that cJSON_Parse makes from the zero-terminated `text`,
// whether the parse succeeds or fails on the way: the document, then one for each "[", "{"
// and "," outside strings, which are where the parser starts a new element. Counting stops
// as soon as the count passes `limit`.
size_t count_json_values(const char* text, size_t limit);

// Downloads `address` with `fetch_over_http` (only http and https, redirects and waits
// bounded; any HTTP status) and parses the body. Returns the document (release with cJSON_Delete),
// or null: after "Erro ao buscar JSON: ..." when the transfer fails or the body holds more
// than `station_list_max_values` values (as libcurl says of a body that is too large),
// silently when the body does not start with a JSON value.
cJSON* fetch_station_list(const char* address);
