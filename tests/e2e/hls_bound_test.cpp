// The bound on HLS list bodies: a first list, a variant list or a reload that never ends, that
// declares a huge length or that is small on the wire and huge once gzip is undone holds the
// player to a few MiB, fails its open or ends its stream, and leaves "q" prompt; a live list
// whose reloads are large but under the bound plays on.
#include "harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>

using namespace e2e;
using namespace e2e::texts;

namespace {

using clock_type = std::chrono::steady_clock;
constexpr double peak_ceiling_mib = 256;
constexpr double tone_hertz = 550;
constexpr int segments = 20;

// Segments of one second of a tone, "tom0.ts" to "tom19.ts", made once.
const temp_dir& media() {
    static temp_dir folder;
    static bool made = [] {
        make_media("-f lavfi -i sine=frequency=550:duration=" + std::to_string(segments) +
                       " -ac 2 -c:a aac -f hls -hls_time 1 -hls_list_size 0 "
                       "-hls_segment_filename " +
                       folder.file("tom%d.ts"),
                   folder.file("tom.m3u8"));
        return true;
    }();
    (void)made;
    return folder;
}

const std::string list_head_lines = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n";

// Segment lines for an endless body, 64 KiB at a time.
std::string segment_lines() {
    std::string lines;
    while (lines.size() < (64u << 10)) {
        lines += "#EXTINF:1.0,\ntom0.ts\n";
    }
    return lines;
}

// A live list of three segments from `first` on, padded with comments to `padding` bytes.
std::string live_list(int first, size_t padding = 0) {
    std::string list = list_head_lines + "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
    for (int i = first; i < first + 3; i++) {
        list += "#EXTINF:1.0,\ntom" + std::to_string(i) + ".ts\n";
    }
    while (list.size() < padding) {
        list += "# " + std::string(98, '-') + "\n";
    }
    return list;
}

// The head of a body without a declared length, ended by closing the connection.
std::string open_ended_head(std::string_view extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\n" +
           std::string(extra) + "Connection: close\r\n\r\n";
}

// The site of every case: lists by path, counted, then the segments of `media`.
struct hls_site {
    hls_site()
        : server([this](const http_request& request, int socket) { answer(request, socket); }) {}

    void answer(const http_request& request, int socket) {
        int seen = 0;
        {
            std::lock_guard guard(lock);
            seen = ++requests[request.path];
            if (seen == 1) {
                first_request[request.path] = clock_type::now();
            }
        }
        const std::string& path = request.path;
        if (path == "/variantes.m3u8") {
            send_all(socket, http_response(200,
                                           "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000\n"
                                           "sem-fim.m3u8\n",
                                           "application/vnd.apple.mpegurl"));
        } else if (path == "/muitas-variantes.m3u8") {
            std::string master = "#EXTM3U\n";
            for (int i = 0; i < 2000; i++) {
                master += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(64000 + i) + "\ngrande-" +
                          std::to_string(i) + ".m3u8\n";
            }
            send_all(socket, http_response(200, master, "application/vnd.apple.mpegurl"));
        } else if (path.starts_with("/grande-")) {
            // Each under the bound of one list, together far past what a set-up may read.
            static const std::string big = [] {
                std::string lines = list_head_lines;
                while (lines.size() < 1000000) {
                    lines += "#EXTINF:1.0,\ntom0.ts\n";
                }
                return lines + "#EXT-X-ENDLIST\n";
            }();
            send_all(socket, http_response(200, big, "application/vnd.apple.mpegurl"));
        } else if (path == "/sem-fim.m3u8") {
            send_endless(socket, open_ended_head() + list_head_lines);
        } else if (path == "/enorme.m3u8") {
            send_endless(socket,
                         open_ended_head("Content-Length: 1000000000000\r\n") + list_head_lines);
        } else if (path == "/gzip.m3u8" || path == "/variante-gzip.m3u8") {
            send_all(socket, "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\n"
                             "Content-Encoding: gzip\r\nContent-Length: " +
                                 std::to_string(gzip_list.size()) + "\r\n\r\n" + gzip_list);
        } else if (path == "/variantes-gzip.m3u8") {
            send_all(socket, http_response(200,
                                           "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000\n"
                                           "variante-gzip.m3u8\n",
                                           "application/vnd.apple.mpegurl"));
        } else if (path == "/recarga-sem-fim.m3u8" || path == "/recarga-pinga.m3u8") {
            if (seen == 1) {
                send_all(socket, http_response(200, live_list(0), "application/vnd.apple.mpegurl"));
            } else if (path == "/recarga-sem-fim.m3u8") {
                send_endless(socket, open_ended_head() + live_list(0));
            } else {
                // A reload that drips and never ends.
                if (send_all(socket, open_ended_head() + live_list(0))) {
                    while (!server.stopping() && send_all(socket, "#\n")) {
                        std::this_thread::sleep_for(100ms);
                    }
                }
            }
        } else if (path == "/ao-vivo.m3u8") {
            // A window of three segments that moves on each second, each reload near 900 KiB.
            auto since = clock_type::now() - first_request_of(path);
            int first =
                std::min<int>(segments - 3, static_cast<int>(since / std::chrono::seconds(1)));
            send_all(socket, http_response(200, live_list(first, 900u << 10),
                                           "application/vnd.apple.mpegurl"));
        } else {
            files(request, socket);
        }
    }
    void send_endless(int socket, const std::string& head) {
        static const std::string lines = segment_lines();
        if (!send_all(socket, head)) {
            return;
        }
        while (!server.stopping() && send_all(socket, lines)) {
        }
    }
    clock_type::time_point first_request_of(const std::string& path) {
        std::lock_guard guard(lock);
        return first_request[path];
    }
    int requests_for(const std::string& path) {
        std::lock_guard guard(lock);
        return requests[path];
    }
    std::string url(const std::string& path) const { return server.url(path); }

    // 600 MB of segment lines once decoded, under a mebibyte on the wire.
    std::string gzip_list = [] {
        temp_dir work;
        shell("(printf '" + list_head_lines.substr(0, 8) + "#EXT-X-TARGETDURATION:1\\n'; yes '" +
              "#EXTINF:1.0,\ntom0.ts' | head -c 600000000) | gzip -9 > " + work.file("lista.gz"));
        return read_file(work.file("lista.gz"));
    }();
    http_server::handler files = serve_folder(media().path);
    std::mutex lock;
    std::map<std::string, int> requests;
    std::map<std::string, clock_type::time_point> first_request;
    http_server server;
};

run_options address_options(const std::string& address) {
    run_options options = on_terminal(address);
    return options;
}

void expect_peak_under_ceiling(const player& p) {
    std::cout << "peak memory " << peak_mib(p) << " MiB\n";
    EXPECT_LT(peak_mib(p), peak_ceiling_mib);
}

TEST(hls_bound, lists_past_the_bound_fail_their_open_in_little_memory) {
    hls_site web;
    ASSERT_GT(web.gzip_list.size(), 1000u);
    const char* paths[] = {"/variantes.m3u8", "/enorme.m3u8", "/gzip.m3u8", "/variantes-gzip.m3u8",
                           "/muitas-variantes.m3u8"};
    std::vector<std::unique_ptr<player>> players;
    for (const char* path : paths) {
        players.push_back(std::make_unique<player>(address_options(web.url(path))));
    }
    for (size_t i = 0; i < players.size(); i++) {
        SCOPED_TRACE(paths[i]);
        player& p = *players[i];
        expect_failure_end(p, open_failed, 30s);
        EXPECT_EQ(p.audio_bytes(), 0u);
        expect_peak_under_ceiling(p);
    }
    web.server.stop();
}

TEST(hls_bound, reloads_past_the_bound_end_the_stream_and_q_stays_prompt) {
    hls_site web;
    player endless(address_options(web.url("/recarga-sem-fim.m3u8")));
    player dripping(address_options(web.url("/recarga-pinga.m3u8")));
    player live(address_options(web.url("/ao-vivo.m3u8")));
    for (player* p : {&endless, &dripping}) {
        ASSERT_TRUE(wait_sound_for(*p, 0.5, 20s)) << p->errors();
    }
    auto deadline = clock_type::now() + 20s;
    while ((web.requests_for("/recarga-sem-fim.m3u8") < 2 ||
            web.requests_for("/recarga-pinga.m3u8") < 2) &&
           clock_type::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(web.requests_for("/recarga-pinga.m3u8"), 2);
    // The live station plays on through reloads of nearly a mebibyte each.
    ASSERT_TRUE(wait_sound_for(live, 5.0, 20s)) << live.errors();
    std::vector<int16_t> audio = live.samples();
    EXPECT_NE(find_tone(audio, tone_hertz, first_sound(audio)), std::string::npos);
    EXPECT_GE(web.requests_for("/ao-vivo.m3u8"), 3);
    for (player* p : {&endless, &dripping, &live}) {
        SCOPED_TRACE(p == &endless ? "endless reloads" : p == &live ? "live" : "dripping reload");
        duration took = quit_in_order(*p);
        std::cout << "q acted on after " << took.count() << " ms\n";
        EXPECT_LT(took, 500ms);
        expect_peak_under_ceiling(*p);
    }
    web.server.stop();
}

} // namespace
