// One HTTP GET of the station list, its body collected in memory and parsed as JSON.
#pragma once

#include <cstddef>
#include <cstdint>

struct cJSON;

// The body received so far; `text` always ends with a zero byte after `size` bytes.
struct response_buffer {
    char* text = nullptr;
    uint64_t size = 0;
};

// libcurl write callback: appends `element_size` × `element_count` bytes at `bytes` to the
// `response_buffer` at `target`. Returns the bytes taken; 0 when the buffer cannot grow.
size_t append_response_chunk(char* bytes, size_t element_size, size_t element_count, void* target);

// Downloads `address` and parses the body. Returns the document (release with cJSON_Delete),
// or null: after "Erro ao buscar JSON: ..." when the transfer fails, silently when the body
// does not start with a JSON value.
cJSON* fetch_station_list(const char* address);
