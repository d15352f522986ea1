#include "directory/http_fetch.h"

#include <memory>

namespace {

struct curl_deleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// The options every fetch shares. Their results are not examined: a setting that does not
// take shows as the transfer's own failure.
void set_shared_options(CURL* curl, const http_fetch_request& request) {
    curl_easy_setopt(curl, CURLOPT_URL, request.address);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_response_chunk);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, request.body);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "libcurl-agent/1.0");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, http_fetch_max_redirects);
    // Only the web: an address or a redirect must not make the player read files, log in to
    // FTP or speak to any other service.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, http_fetch_connect_timeout_ms);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, http_fetch_low_speed_bytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, http_fetch_low_speed_seconds);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
}

} // namespace

http_fetch_result fetch_over_http(const http_fetch_request& request) {
    http_fetch_result fetched;
    curl_global_init(CURL_GLOBAL_ALL);
    std::unique_ptr<CURL, curl_deleter> curl(curl_easy_init());
    if (curl) {
        CURL* c = curl.get();
        set_shared_options(c, request);
        if (request.total_timeout_ms > 0) {
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.total_timeout_ms);
        }
        if (request.refuse_declared_excess) {
            curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                             static_cast<curl_off_t>(request.body->limit));
        }
        fetched.code = curl_easy_perform(c);
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &fetched.status);
        const char* type = nullptr;
        if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
            fetched.content_type = type;
        }
        const char* last = nullptr;
        if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &last) == CURLE_OK && last) {
            fetched.address = last;
        }
    }
    curl.reset();
    curl_global_cleanup();
    return fetched;
}
