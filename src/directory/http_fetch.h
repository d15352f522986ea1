// One GET over http or https into a response buffer, with the bounds that every download of
// the player keeps: the station list and playlists alike.
#pragma once

#include "directory/station_list_download.h"

#include <curl/curl.h>

#include <string>

// Redirects followed after the first request: a loop ends after 21 requests.
constexpr long http_fetch_max_redirects = 20;
// The most time for each connection to be made, TLS handshake included.
constexpr long http_fetch_connect_timeout_ms = 10000;
// A transfer ends when fewer than `http_fetch_low_speed_bytes` bytes a second have arrived for
// `http_fetch_low_speed_seconds`: a server that stops sending is left, a slow one is not, and a
// large body on a slow link takes what it takes.
constexpr long http_fetch_low_speed_bytes = 1;
constexpr long http_fetch_low_speed_seconds = 10;

// What one caller asks of a fetch beside the shared bounds.
struct http_fetch_request {
    const char* address = nullptr;
    response_buffer* body = nullptr; // receives the body through `append_response_chunk`
    // A bound on the whole transfer; 0: none but the shared ones.
    long total_timeout_ms = 0;
    // A declared length past `body->limit` ends the transfer before any byte of the body, with
    // CURLE_FILESIZE_EXCEEDED. Off: such a body comes up to the limit, and is then cut.
    bool refuse_declared_excess = false;
};

// What a fetch gave beside the body.
struct http_fetch_result {
    CURLcode code = CURLE_FAILED_INIT;
    long status = 0;          // the last response's HTTP status; 0 without one
    std::string content_type; // as the last response declared it; empty when none
    std::string address;      // the last address asked for, after redirects
};

// Fetches `request.address` with one GET: only http and https, for the first request and for
// every redirect (at most `http_fetch_max_redirects`), certificates checked, the user agent
// "libcurl-agent/1.0", the shared time bounds, no signals (a keyboard thread may run beside
// it). libcurl is initialised and cleaned up globally around the one transfer.
http_fetch_result fetch_over_http(const http_fetch_request& request);
