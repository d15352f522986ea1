// Loopback HTTP serving for the tests.
#include "http_server.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace e2e {

namespace {

using clock = std::chrono::steady_clock;

} // namespace

// Matches on lowercased copies, since header names ignore case, but cuts the value out of the
// original `head`, so its own case survives. When a header occurs twice the first one wins. A
// missing header and an empty one both give "".
std::string http_request::header(std::string_view name) const {
    std::string lower_head = head, lower_name(name);
    for (char& c : lower_head) {
        c = static_cast<char>(tolower(c));
    }
    for (char& c : lower_name) {
        c = static_cast<char>(tolower(c));
    }
    // The leading CRLF ties the name to the start of a line: "Range" does not match inside
    // "X-Range:", and the request line itself can't match.
    size_t at = lower_head.find("\r\n" + lower_name + ":");
    if (at == std::string::npos) {
        return "";
    }
    // The 3 covers the CRLF and the colon. For "Range" the value starts 3 + 5 = 8 characters after
    // `at`, at the blank that follows the colon.
    size_t start = at + 3 + lower_name.size();
    size_t end = head.find("\r\n", start);
    std::string value = head.substr(start, end - start);
    value.erase(0, value.find_first_not_of(" \t"));
    return value;
}

// Shared by the acceptor and the connection threads through a plain pointer, so it has to outlive
// them all. `lock` guards `seen` and `connections`; `stopping` is atomic because it is read
// without the lock.
struct http_server::state {
    int listener = -1;
    handler on_request;
    std::atomic<bool> stopping{false};
    std::mutex lock;
    std::vector<http_request> seen;
    std::vector<std::thread> connections;
    std::thread acceptor;
};

// When listening fails no acceptor starts and `listener` stays -1, which `stop` and the destructor
// cope with.
http_server::http_server(handler on_request) : impl(new state) {
    impl->on_request = std::move(on_request);
    impl->listener = listen_loopback(&port);
    if (impl->listener < 0) {
        return;
    }
    // Each connection gets its own thread, so a handler that waits does not hold up other clients.
    // Calls of `on_request` can therefore overlap, and whatever the handler captures must allow
    // for that.
    impl->acceptor = std::thread([s = impl] {
        for (;;) {
            pollfd fd{s->listener, POLLIN, 0};
            // The 50 ms timeout is what lets the loop notice `stopping`; a blocking accept would
            // leave `stop` waiting in its join.
            if (poll(&fd, 1, 50) <= 0) {
                if (s->stopping) {
                    return;
                }
                continue;
            }
            int client = accept(s->listener, nullptr, nullptr);
            if (client < 0) {
                continue;
            }
            std::lock_guard guard(s->lock);
            s->connections.emplace_back([s, client] {
                std::string head;
                char c;
                // Reading single bytes stops exactly after the blank line, so a request body is
                // still in the socket for the handler. If the peer closes early, the handler is
                // called all the same, with the partial head.
                while (head.find("\r\n\r\n") == std::string::npos && read(client, &c, 1) == 1) {
                    head += c;
                }
                http_request request;
                request.head = head;
                request.received = clock::now();
                std::istringstream line(head);
                line >> request.method >> request.path;
                {
                    // The request is recorded before the handler runs, so a test can see it while
                    // the answer is still going out. The inner scope frees the lock first; held
                    // through the handler, it would block `requests` and the acceptor.
                    std::lock_guard guard(s->lock);
                    s->seen.push_back(request);
                }
                s->on_request(request, client);
                shutdown(client, SHUT_RDWR);
                close(client);
            });
        }
    });
}

// The threads use `impl`, so they must be joined before it is deleted. After an explicit `stop`
// the second call finds nothing left to join or close.
http_server::~http_server() {
    stop();
    delete impl;
}

// The zeroed address asks for port 0, which makes the kernel pick a free port; getsockname then
// reads back which one. `port` is left alone on failure.
int listen_loopback(int* port) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "cannot listen on loopback: " << strerror(errno);
        close(listener);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return listener;
}

// The order matters: once the acceptor is joined no new connection thread can appear, and the
// listener it polls can be closed. The joins wait for running handlers, so a handler that waits
// has to watch `stopping`.
void stop_server_threads(std::atomic<bool>& stopping, std::thread& acceptor, std::mutex& lock,
                         std::vector<std::thread>& connections, int& listener) {
    stopping = true;
    if (acceptor.joinable()) {
        acceptor.join();
    }
    // The threads are moved out so that the joins happen without the lock. A connection thread
    // takes that lock to record its request, and joining it with the lock held would deadlock.
    std::vector<std::thread> taken;
    {
        std::lock_guard guard(lock);
        taken.swap(connections);
    }
    for (std::thread& t : taken) {
        t.join();
    }
    if (listener >= 0) {
        close(listener);
        listener = -1;
    }
}

void http_server::stop() {
    stop_server_threads(impl->stopping, impl->acceptor, impl->lock, impl->connections,
                        impl->listener);
}

bool http_server::stopping() const {
    return impl->stopping;
}

std::string http_server::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

// Returns a copy made under the lock, so the caller can walk it while connections go on adding
// requests.
std::vector<http_request> http_server::requests() {
    std::lock_guard guard(impl->lock);
    return impl->seen;
}

bool send_all(int socket, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would by default end the whole test process. The call may take only part of the
        // bytes, hence the loop.
        ssize_t n = send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string http_response(int status, std::string_view body, std::string_view content_type,
                          std::string_view extra_headers) {
    std::string reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Status";
    std::string response = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    response += "Content-Type: " + std::string(content_type) + "\r\n";
    response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    response += "Connection: close\r\n";
    // Inserted as it stands, so each extra header line must bring its own CRLF.
    response += extra_headers;
    response += "\r\n";
    response += body;
    return response;
}

std::optional<size_t> range_start(const http_request& request) {
    std::string range = request.header("Range");
    if (!range.starts_with("bytes=")) {
        return std::nullopt;
    }
    // stoull stops at the first character that is not a digit: "bytes=500-999" gives 500 and the
    // end of the range is ignored.
    return static_cast<size_t>(std::stoull(range.substr(6)));
}

std::string http_range_response(const http_request& request, std::string_view body,
                                std::string_view content_type, size_t cut_at) {
    // For a body of 1000 bytes, "bytes=400-" gives a 206 with Content-Length 600 and
    // "Content-Range: bytes 400-999/1000". "bytes=0-" gets a plain 200.
    size_t from = std::min(range_start(request).value_or(0), body.size());
    std::string response = from > 0 ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    response += "Content-Type: " + std::string(content_type) + "\r\n";
    response += "Content-Length: " + std::to_string(body.size() - from) + "\r\n";
    response += "Accept-Ranges: bytes\r\n";
    if (from > 0) {
        response += "Content-Range: bytes " + std::to_string(from) + "-" +
                    std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) + "\r\n";
    }
    response += "Connection: close\r\n\r\n";
    // With `cut_at` 700, a request from byte 400 gets 300 of the 600 declared bytes. A retry from
    // byte 700 is no longer before the cut and gets all the rest.
    size_t end = cut_at > from ? std::min(cut_at, body.size()) : body.size();
    response += body.substr(from, end - from);
    return response;
}

bool send_chunked(int socket, std::string_view body, size_t piece, duration pause,
                  int pause_every) {
    // Each chunk goes out on its own, so the client sees the body arrive in many reads.
    int one = 1;
    // TCP_NODELAY turns off Nagle's algorithm, which could hold small writes back and join them.
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int sent = 0;
    while (!body.empty()) {
        // `piece` must be above 0: an empty part would read as the final chunk, and `body` would
        // never shrink. The last part may be shorter than `piece`.
        std::string_view part = body.substr(0, piece);
        body.remove_prefix(part.size());
        char size_line[32];
        // Chunk sizes are hexadecimal: 4096 bytes are announced as "1000".
        snprintf(size_line, sizeof size_line, "%zx\r\n", part.size());
        if (!send_all(socket, size_line) || !send_all(socket, part) || !send_all(socket, "\r\n")) {
            return false;
        }
        if (++sent % pause_every == 0 && pause > 0ms) {
            std::this_thread::sleep_for(pause);
        }
    }
    return send_all(socket, "0\r\n\r\n");
}

std::string icy_block(const std::optional<std::string>& title) {
    if (!title) {
        return std::string(1, '\0');
    }
    std::string text = "StreamTitle='" + *title + "';";
    // Rounds up to whole units. The title "abc" makes 13 + 3 + 2 = 18 characters, so 2 units: 32
    // bytes after the length byte. That byte holds at most 255 units, or 4080 bytes of text.
    size_t units = (text.size() + 15) / 16;
    text.resize(units * 16, '\0');
    return static_cast<char>(units) + text;
}

bool send_icy_stream(int socket, std::string_view audio, size_t interval,
                     const std::function<std::optional<std::string>(size_t)>& title_at,
                     std::string_view extra_headers) {
    std::string head =
        "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-metaint: " + std::to_string(interval) +
        "\r\n" + std::string(extra_headers) + "\r\n";
    if (!send_all(socket, head)) {
        return false;
    }
    // Only whole intervals are sent: 10000 bytes at an interval of 4096 make two rounds, and the
    // last 1808 bytes stay unsent. `interval` must be above 0 or the loop would not end.
    for (size_t k = 0; audio.size() >= interval; k++) {
        if (!send_all(socket, audio.substr(0, interval)) ||
            !send_all(socket, icy_block(title_at(k)))) {
            return false;
        }
        audio.remove_prefix(interval);
    }
    return true;
}

http_server::handler serve_folder(std::string folder) {
    return [folder](const http_request& request, int socket) {
        std::string name = request.path.empty() ? "" : request.path.substr(1);
        struct stat st;
        std::string path = folder + "/" + name;
        // Refusing any slash keeps the lookup inside `folder`; ".." has none but fails as a
        // directory. stat must come before S_ISREG, which reads what it filled in.
        if (name.empty() || name.find('/') != std::string::npos || stat(path.c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode)) {
            send_all(socket, http_response(404, "", "text/plain"));
            return;
        }
        std::string type = "application/octet-stream";
        for (auto [ending, known] : {std::pair{".mp3", "audio/mpeg"},
                                     {".m3u8", "application/vnd.apple.mpegurl"},
                                     {".ts", "video/mp2t"},
                                     {".pls", "audio/x-scpls"},
                                     {".m3u", "audio/x-mpegurl"}}) {
            if (name.ends_with(ending)) {
                type = known;
            }
        }
        send_all(socket, http_response(200, read_file(path), type));
    };
}

bool hold_until_hung_up(const http_server& server, int socket) {
    char byte;
    while (!server.stopping()) {
        pollfd fd{socket, POLLIN, 0};
        // The short timeout keeps `stopping` in view. Bytes the peer still sends are read and
        // dropped; only end of stream or an error counts as hanging up.
        if (poll(&fd, 1, 20) > 0 && recv(socket, &byte, 1, 0) <= 0) {
            return true;
        }
    }
    return false;
}

// Binding to port 0 finds a free number, and closing gives it up again. Nothing reserves it
// afterwards, so another program can take it before the caller does.
int closed_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

} // namespace e2e
