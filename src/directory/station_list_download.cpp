#include "directory/station_list_download.h"

#include "directory/http_fetch.h"

#include <cjson/cJSON.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

size_t append_response_chunk(char* bytes, size_t element_size, size_t element_count, void* target) {
    auto* buffer = static_cast<response_buffer*>(target);
    if (element_count != 0 && element_size > SIZE_MAX / element_count) {
        return 0;
    }
    size_t n = element_size * element_count;
    // libcurl's own limit checks only a declared length; a body without one ends here.
    if (n > buffer->limit - buffer->size) {
        buffer->cut = true;
        return 0;
    }
    if (buffer->admits && !buffer->admits(std::string_view(bytes, n))) {
        return 0;
    }
    // On failure the old block stays with the buffer, which is released as it was.
    auto* grown = static_cast<char*>(realloc(buffer->text, buffer->size + n + 1));
    if (!grown) {
        return 0;
    }
    buffer->text = grown;
    if (n > 0) {
        memcpy(grown + buffer->size, bytes, n);
    }
    buffer->size += n;
    grown[buffer->size] = '\0';
    return n;
}

size_t count_json_values(const char* text, size_t limit) {
    size_t count = 1;
    bool in_string = false;
    for (const char* at = text; *at && count <= limit; at++) {
        if (in_string) {
            if (*at == '\\' && at[1]) {
                at++;
            } else if (*at == '"') {
                in_string = false;
            }
        } else if (*at == '"') {
            in_string = true;
        } else if (*at == '[' || *at == '{' || *at == ',') {
            count++;
        }
    }
    return count;
}

cJSON* fetch_station_list(const char* address) {
    response_buffer buffer;
    buffer.text = static_cast<char*>(malloc(1));
    if (!buffer.text) {
        fprintf(stderr, "Erro ao buscar JSON: %s\n", curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        return nullptr;
    }
    buffer.text[0] = '\0';

    http_fetch_request request;
    request.address = address;
    request.body = &buffer;
    request.refuse_declared_excess = true;
    // Any HTTP status will do: the body alone says whether it is a station list.
    CURLcode result = fetch_over_http(request).code;

    if (result != CURLE_OK) {
        fprintf(stderr, "Erro ao buscar JSON: %s\n", curl_easy_strerror(result));
        free(buffer.text);
        return nullptr;
    }
    // cJSON's tree takes up to 40 times the text of the smallest values, such as "0,": their
    // number is bounded before any of them is made.
    if (count_json_values(buffer.text, station_list_max_values) > station_list_max_values) {
        fprintf(stderr, "Erro ao buscar JSON: %s\n", curl_easy_strerror(CURLE_FILESIZE_EXCEEDED));
        free(buffer.text);
        return nullptr;
    }
    cJSON* document = cJSON_Parse(buffer.text);
    free(buffer.text);
    return document;
}
