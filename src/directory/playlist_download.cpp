/*
 * Turns the address of a possible playlist into the list of addresses it names. load_playlist
 * picks a source by scheme, and the web and local-file readers both fill a playlist_body through
 * the same kind of response buffer. The parser then judges the bytes together with the content
 * type, and each entry is resolved against the place the body came from. The two flags of the body
 * steer the outcome: neither set means the read failed, while cut means that only a beginning
 * arrived.
 */
#include "directory/playlist_download.h"

#include "common/address_scheme.h"
#include "common/ascii_text.h"
#include "common/owned_text.h"
#include "directory/http_fetch.h"
#include "directory/playlist_parser.h"
#include "directory/station_list_download.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <sys/stat.h>

namespace {

struct curl_url_deleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
// unique_ptr calls this only for a non-null pointer, so a failed fopen never reaches fclose.
struct file_deleter {
    void operator()(FILE* file) const { fclose(file); }
};

// The type a web server would give a file of this name.
std::string content_type_for_path(std::string_view path) {
    // The folder part goes first, so that a dot in it is not taken for an ending: "/radio.d/top"
    // gives the name "top" and no type, "/radio.d/top.PLS" gives "audio/x-scpls".
    size_t slash = path.rfind('/');
    std::string_view name = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
    size_t dot = name.rfind('.');
    std::string_view ending = dot == std::string_view::npos ? "" : name.substr(dot + 1);
    if (ascii_iequals(ending, "m3u") || ascii_iequals(ending, "m3u8")) {
        return "audio/x-mpegurl";
    }
    if (ascii_iequals(ending, "pls")) {
        return "audio/x-scpls";
    }
    return "";
}

// Moves the bytes of `received` into `body`, with whether they were cut, and frees them.
void take_response(response_buffer* received, playlist_body* body) {
    // From here `held` owns the text; clearing the pointer keeps `received` from referring to
    // freed memory.
    owned_text held(received->text);
    received->text = nullptr;
    if (held) {
        body->bytes.assign(held.get(), received->size);
    }
    body->cut = received->cut;
}

// Reads the regular file at `path` up to the body limit. Devices, pipes and folders are no
// playlist files: reading them could block or never end.
playlist_body read_local_body(const std::string& path) {
    playlist_body body;
    body.address = path;
    body.content_type = content_type_for_path(path);
    struct stat st;
    // stat follows links, so a link to a device is refused as well. The early return sets neither
    // flag.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return body;
    }
    std::unique_ptr<FILE, file_deleter> file(fopen(path.c_str(), "rb"));
    if (!file) {
        return body;
    }
    response_buffer received = playlist_response_buffer();
    char chunk[16384];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file.get())) > 0) {
        if (append_response_chunk(chunk, 1, n, &received) != n) {
            break;
        }
    }
    // A refused chunk leaves `n` above zero, so only a read that reached the end without an error
    // counts as complete.
    body.complete = n == 0 && !ferror(file.get());
    take_response(&received, &body);
    return body;
}

} // namespace

response_buffer playlist_response_buffer() {
    response_buffer buffer;
    buffer.limit = playlist_body_limit;
    buffer.admits = may_start_playlist;
    return buffer;
}

playlist_body fetch_playlist_body(const char* address) {
    playlist_body body;
    body.address = address;
    response_buffer received = playlist_response_buffer();
    http_fetch_request request;
    request.address = address;
    request.body = &received;
    // A live stream keeps sending and so never trips the low-speed bound; this one ends it.
    request.total_timeout_ms = playlist_fetch_timeout_ms;
    http_fetch_result fetched = fetch_over_http(request);
    take_response(&received, &body);
    body.content_type = fetched.content_type;
    // After a redirect, relative entries belong to the last address, not to the one asked for.
    if (!fetched.address.empty()) {
        body.address = fetched.address;
    }
    if (fetched.code == CURLE_OPERATION_TIMEDOUT) {
        body.cut = true;
    }
    // The body of an error answer is no playlist, not even a cut one, so a time-out noted above is
    // taken back.
    if (fetched.status >= 400) {
        body.cut = false;
    } else {
        body.complete = fetched.code == CURLE_OK;
    }
    return body;
}

std::string resolve_playlist_entry(const std::string& base, bool base_is_url,
                                   const std::string& entry) {
    if (!address_scheme(entry).empty()) {
        return entry;
    }
    if (!base_is_url) {
        size_t slash = base.rfind('/');
        if (entry.starts_with('/') || slash == std::string::npos) {
            return entry;
        }
        // Base "/music/lists/a.m3u" with entry "rock/b.mp3" gives "/music/lists/rock/b.mp3".
        return base.substr(0, slash + 1) + entry;
    }
    std::unique_ptr<CURLU, curl_url_deleter> url(curl_url());
    // The order matters: libcurl resolves a relative second URL against the one the handle already
    // holds.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, entry.c_str(), 0) != CURLUE_OK) {
        return "";
    }
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) {
        return "";
    }
    std::string resolved = text;
    curl_free(text);
    return resolved;
}

playlist_load load_playlist(const char* address, bool from_network) {
    playlist_load load;
    std::string_view text = address;
    bool remote = has_scheme(text, "http") || has_scheme(text, "https");
    bool local = address_scheme(text).empty() || has_scheme(text, "file");
    // A playlist that came from the network may lead to other web addresses, but not to local
    // files.
    if (!remote && (!local || from_network)) {
        return load;
    }
    playlist_body body;
    if (remote) {
        body = fetch_playlist_body(address);
    } else {
        // The media library takes what follows "file:" as the path, as it stands.
        body = read_local_body(std::string(has_scheme(text, "file") ? text.substr(5) : text));
    }
    if (!body.complete && !body.cut) {
        return load;
    }
    std::optional<std::vector<std::string>> entries = parse_playlist(body.bytes, body.content_type);
    if (!entries) {
        return load;
    }
    // A cut list could lack entries or end in half an address, so none of it is used.
    if (body.cut || entries->empty()) {
        load.result = playlist_load::kind::unopenable;
        return load;
    }
    load.result = playlist_load::kind::entries;
    load.entries_from_network = remote || from_network;
    for (const std::string& entry : *entries) {
        std::string resolved = resolve_playlist_entry(body.address, remote, entry);
        // An entry that cannot be resolved is kept as written: it then fails to open.
        load.entries.push_back(resolved.empty() ? entry : resolved);
    }
    return load;
}
