// Reading an address as a possible PLS or M3U playlist: fetched over HTTP(S) with libcurl, or
// read from a local file, parsed, and its entries resolved against where it was found.
#pragma once

#include "directory/station_list_download.h"

#include <cstddef>
#include <string>
#include <vector>

// A playlist body is read up to this many bytes; a longer one counts as unopenable.
constexpr size_t playlist_body_limit = 1024 * 1024;
// A fetch of a playlist gives up after this long, beside the bounds that every fetch keeps:
// it holds the set-up, and a playlist's body is small.
constexpr long playlist_fetch_timeout_ms = 10000;

// What reading a body gave: its bytes so far and what the server said about it.
struct playlist_body {
    std::string bytes;
    std::string content_type; // as the server declared it; empty when none
    std::string address;      // where the body came from, after redirects
    bool complete = false;    // the whole body arrived within the bounds
    bool cut = false;         // stopped at the size or time bound
};

// An empty buffer for a playlist body: bounded at `playlist_body_limit`, and admitting only
// chunks that may start a playlist, so that audio and other binary data stop the transfer at
// once.
response_buffer playlist_response_buffer();

// Fetches `address` with `fetch_over_http` (only http and https, redirects too, the station
// list's user agent and waits), within `playlist_fetch_timeout_ms` in all. An HTTP error status
// or a failed transfer leaves the body neither complete nor cut; a transfer that ran out of
// time leaves it cut.
playlist_body fetch_playlist_body(const char* address);

// `entry` as an address of its own: kept when it names its scheme ("scheme:"), otherwise
// resolved against `base`, the URL of the playlist (with libcurl's URL parser), or the path of
// a local playlist file when `base_is_url` is false. Empty when it cannot be resolved.
std::string resolve_playlist_entry(const std::string& base, bool base_is_url,
                                   const std::string& entry);

// What reading `address` as a playlist gave.
struct playlist_load {
    enum class kind {
        not_a_playlist, // or not readable: the media library's own failure stands
        unopenable,     // a playlist past the bounds, or one without entries
        entries,        // the resolved entries, in order, in `entries`
    } result = kind::not_a_playlist;
    std::vector<std::string> entries;
    bool entries_from_network = false; // they came over the network: open them as such
};

// Reads `address` as a possible playlist: an http or https address is fetched; a local path
// (no scheme, or "file:") is read only when `from_network` is false. Other addresses are no
// playlist for this reader. Prints nothing.
playlist_load load_playlist(const char* address, bool from_network);
