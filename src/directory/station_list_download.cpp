// One HTTP GET of the station list, its body collected in memory and parsed as JSON.
#include "directory/station_list_download.h"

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
    if (buffer->size > SIZE_MAX - 1 - n) {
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

cJSON* fetch_station_list(const char* address) {
    response_buffer buffer;
    buffer.text = static_cast<char*>(malloc(1));
    if (!buffer.text) {
        fprintf(stderr, "Erro ao buscar JSON: %s\n", curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        return nullptr;
    }
    buffer.text[0] = '\0';

    curl_global_init(CURL_GLOBAL_ALL);
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, address);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_response_chunk);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &buffer);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "libcurl-agent/1.0");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    curl_global_cleanup();

    if (result != CURLE_OK) {
        fprintf(stderr, "Erro ao buscar JSON: %s\n", curl_easy_strerror(result));
        free(buffer.text);
        return nullptr;
    }
    cJSON* document = cJSON_Parse(buffer.text);
    free(buffer.text);
    return document;
}
