// The suite's own loopback HTTP server and what it sends: plain, ranged and chunked
// responses and ICY streams.
#pragma once
#include "fixtures.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace e2e {

// A loopback HTTP server. The handler gets the request head and the connected socket, and
// writes whatever it likes; the socket is closed when the handler returns.
struct http_request {
    std::string method, path, head;                 // head: request line and headers as received
    std::chrono::steady_clock::time_point received; // when the head was complete
    std::string header(std::string_view name) const;
};
struct http_server {
    using handler = std::function<void(const http_request&, int socket)>;
    explicit http_server(handler on_request);
    ~http_server();
    http_server(const http_server&) = delete;
    http_server& operator=(const http_server&) = delete;
    std::string url(const std::string& path = "/") const;
    // Requests seen so far.
    std::vector<http_request> requests();
    // Asks handlers that wait (see `stopping`) to return, and joins everything.
    void stop();
    bool stopping() const;

    int port = 0;
    struct state;
    state* impl;
};

// A socket listening on a free loopback port, stored in `port`; -1 (and the current test
// failed) when there is none.
int listen_loopback(int* port);
// Stops a loopback server's threads: sets `stopping`, joins `acceptor`, then every thread of
// `connections` (taken under `lock`), and closes `listener`, which it sets to -1.
void stop_server_threads(std::atomic<bool>& stopping, std::thread& acceptor, std::mutex& lock,
                         std::vector<std::thread>& connections, int& listener);

// Holds `socket` open, sending nothing more, until the peer hangs up (true) or `server` stops
// (false).
bool hold_until_hung_up(const http_server& server, int socket);

// Writes all of `bytes` to `socket`; false when the peer has gone.
bool send_all(int socket, std::string_view bytes);
// A complete response with Content-Length.
std::string http_response(int status, std::string_view body,
                          std::string_view content_type = "application/json",
                          std::string_view extra_headers = "");

// The first byte that `request` asks for with a "Range: bytes=N-" header, or nothing.
std::optional<size_t> range_start(const http_request& request);
// A response to `request` from a server that takes byte ranges: 206 with the rest of `body`
// from the asked-for byte, or 200 with all of it, with Content-Length and Accept-Ranges. When
// `cut_at` lies beyond the first byte sent, the bytes stop there, short of the declared length,
// as when a connection breaks.
std::string http_range_response(const http_request& request, std::string_view body,
                                std::string_view content_type, size_t cut_at = std::string::npos);

// Sends `body` in the chunked transfer coding, `piece` bytes per chunk, sleeping `pause` after
// every `pause_every` chunks, then the last (empty) chunk. The head ("Transfer-Encoding:
// chunked") is the caller's. False when the peer has gone.
bool send_chunked(int socket, std::string_view body, size_t piece, duration pause = 0ms,
                  int pause_every = 1);

// One ICY metadata block as a server puts it after every `icy-metaint` bytes of audio: a length
// byte (in units of 16 bytes), then "StreamTitle='TITLE';" padded with NULs; without a `title`,
// the single zero byte that says nothing changed.
std::string icy_block(const std::optional<std::string>& title);
// Sends `audio` as an ICY stream: a head with "icy-metaint: `interval`" and `extra_headers`
// (each line with its CRLF), then `interval` bytes of audio at a time, the k-th followed by the
// block of `title_at(k)`, which is asked for each block in turn just before it goes and may
// wait, to pace the stream. False once the peer has gone.
bool send_icy_stream(int socket, std::string_view audio, size_t interval,
                     const std::function<std::optional<std::string>(size_t)>& title_at,
                     std::string_view extra_headers = "");

// A handler that answers "/NAME" with the file NAME of `folder` (200, a type by the name's
// ending: MP3, HLS playlist and segment, PLS, M3U) and anything else with 404.
http_server::handler serve_folder(std::string folder);

// A loopback port on which nothing listens.
int closed_port();

} // namespace e2e
