// Playlist addresses through the real player: PLS and M3U bodies from a loopback server or from
// local files play the stream they name, within bounds; addresses that came from the network
// (the station list, a fetched playlist) stay on the network.
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <memory>
#include <poll.h>
#include <sys/socket.h>

using namespace e2e;
using namespace e2e::texts;

namespace {

using clock_type = std::chrono::steady_clock;
constexpr double tone_hertz = 660;

// The media every case names, made once: a tone, a video without sound, and the tone as HLS.
const temp_dir& media() {
    static temp_dir folder;
    static bool made = [] {
        make_media("-f lavfi -i sine=frequency=660:duration=3 -ac 2", folder.file("tom.mp3"));
        make_media("-f lavfi -i testsrc=duration=1:size=64x48:rate=5 -c:v mpeg4",
                   folder.file("video.mp4"));
        make_media("-f lavfi -i sine=frequency=660:duration=3 -ac 2 -c:a aac -f hls -hls_time 1 "
                   "-hls_list_size 0 -hls_segment_filename " +
                       folder.file("hls%d.ts"),
                   folder.file("hls.m3u8"));
        return true;
    }();
    (void)made;
    return folder;
}

// Replaces every "@" in `text` with `base`.
std::string with_base(std::string text, const std::string& base) {
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
        text.replace(at, 1, base);
        at += base.size();
    }
    return text;
}

// A loopback site: fixed answers by path (whole responses), then the files of the media folder.
// "@" in a routed body or location stands for the site's base address.
struct site {
    using slow_answer = std::function<void(int socket)>;
    site() : server([this](const http_request& request, int socket) { answer(request, socket); }) {}

    void answer(const http_request& request, int socket) {
        std::optional<std::string> response;
        slow_answer slow;
        {
            std::lock_guard guard(lock);
            if (auto found = slow_routes.find(request.path); found != slow_routes.end()) {
                slow = found->second;
            } else if (auto route = routes.find(request.path); route != routes.end()) {
                response = route->second;
            }
        }
        if (slow) {
            slow(socket);
        } else if (response) {
            send_all(socket, *response);
        } else {
            files(request, socket);
        }
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port); }
    void respond(const std::string& path, std::string response) {
        std::lock_guard guard(lock);
        routes[path] = std::move(response);
    }
    // 200 with `body` ("@" replaced) and `type`.
    void route(const std::string& path, const std::string& body,
               const std::string& type = "text/plain") {
        respond(path, http_response(200, with_base(body, base()), type));
    }
    void redirect(const std::string& path, const std::string& location) {
        respond(path, http_response(302, "", "text/plain",
                                    "Location: " + with_base(location, base()) + "\r\n"));
    }
    void respond_slowly(const std::string& path, slow_answer answer) {
        std::lock_guard guard(lock);
        slow_routes[path] = std::move(answer);
    }
    size_t requests_for(const std::string& path) {
        size_t count = 0;
        for (const http_request& r : server.requests()) {
            count += r.path == path;
        }
        return count;
    }
    // Holds the connection until the player closes it or the server stops.
    void hold(int socket) {
        while (!server.stopping()) {
            pollfd fd{socket, POLLIN, 0};
            char byte;
            if (poll(&fd, 1, 50) > 0 && recv(socket, &byte, 1, MSG_DONTWAIT) <= 0) {
                return;
            }
        }
    }

    http_server::handler files = serve_folder(media().path);
    std::mutex lock; // the routes are set on the test's thread and read on the server's
    std::map<std::string, std::string> routes;
    std::map<std::string, slow_answer> slow_routes;
    http_server server;
};

run_options address_options(const std::string& address) {
    run_options options;
    options.args = {address};
    return options;
}

// Runs the player until the tone is heard at its pitch, then quits in order.
void expect_tone_then_quit(player& p) {
    ASSERT_TRUE(wait_sound_for(p, 0.6, 20s)) << p.errors();
    std::vector<int16_t> audio = p.samples();
    EXPECT_NE(find_tone(audio, tone_hertz, first_sound(audio)), std::string::npos);
    quit_in_order(p);
}

void expect_tone(const run_options& options) {
    player p(options);
    expect_tone_then_quit(p);
}

// A run that fails in set-up with `message` only and status 1, having played nothing.
void expect_failure(player& p, const std::string& message, duration timeout = 20s) {
    expect_failure_end(p, message, timeout);
    EXPECT_EQ(p.audio_bytes(), 0u);
}

std::string pls(const std::vector<std::string>& entries) {
    std::string body = "[playlist]\nNumberOfEntries=" + std::to_string(entries.size()) + "\n";
    for (size_t i = 0; i < entries.size(); i++) {
        std::string n = std::to_string(i + 1);
        body += "File" + n + "=" + entries[i] + "\nTitle" + n + "=Estação " + n + "\n";
    }
    return body + "Version=2\n";
}

TEST(playlist, entries_resolve_to_the_stream_they_name) {
    site web;
    const std::string local = media().path;
    const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x.mp3";
    const std::string tone_bytes = read_file(media().file("tom.mp3"));
    web.route("/primeiro-falha.pls", pls({closed, "@/tom.mp3"}), "audio/x-scpls");
    web.route("/extinf.m3u",
              "#EXTM3U\n#EXTINF:-1,Falta\n@/nao-existe.mp3\n#EXTINF:-1,Tom\n@/tom.mp3\n",
              "audio/x-mpegurl");
    // Relative to where the redirect led: from the first address it would name a missing file.
    web.redirect("/r/lista.pls", "@/listas/sub/lista.pls");
    web.route("/listas/sub/lista.pls", pls({"../som.mp3"}));
    web.respond("/listas/som.mp3", http_response(200, tone_bytes, "audio/mpeg"));
    web.route("/n1.m3u", "#EXTM3U\n@/n2.pls\n");
    web.route("/n2.pls", pls({"n3.m3u"}));
    web.route("/n3.m3u", "@/tom.mp3\n");
    web.route("/bom.m3u", "\xEF\xBB\xBF#EXTM3U\r\n\r\n# comentário\r\n  @/tom.mp3  \r\n");
    web.route("/simples", "nao-existe.mp3\ntom.mp3\n", "audio/x-mpegurl");
    web.route("/hls.pls", pls({"hls.m3u8"}), "audio/x-scpls");
    web.respond("/radio.pls", http_response(200, tone_bytes, "audio/x-scpls"));
    write_file(media().file("local.pls"), pls({"nao-existe.mp3", "tom.mp3"}));
    write_file(media().file("local.m3u"), "#EXTM3U\n" + web.base() + "/primeiro-falha.pls\n");
    write_file(media().file("simples.m3u"), "tom.mp3\n");

    struct play_case {
        const char* name;
        std::string address;
    } cases[] = {
        {"pls, first entry does not open", "@/primeiro-falha.pls"},
        {"m3u with #EXTINF, first entry missing", "@/extinf.m3u"},
        {"relative entry after a redirect", "@/r/lista.pls"},
        {"three levels of playlists", "@/n1.m3u"},
        {"byte-order mark and CRLF", "@/bom.m3u"},
        {"plain list of relative names, served as m3u", "@/simples"},
        {"a .pls address whose body is MP3", "@/radio.pls"},
        {"HLS, played by the media library", "@/hls.m3u8"},
        // Its segments open under the allow-list of a fetched playlist's entries.
        {"remote pls naming HLS", "@/hls.pls"},
        {"local pls naming local files", local + "/local.pls"},
        {"local pls as a file: address", "file:" + local + "/local.pls"},
        {"local plain m3u", local + "/simples.m3u"},
        {"local m3u naming a remote pls", local + "/local.m3u"},
    };
    for (const play_case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_tone(address_options(with_base(c.address, web.base())));
    }
    EXPECT_EQ(web.requests_for("/som.mp3"), 0u);
}

TEST(playlist, a_plain_stream_costs_one_request) {
    site web;
    expect_tone(address_options(web.base() + "/tom.mp3"));
    std::vector<http_request> seen = web.server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/tom.mp3");
}

TEST(playlist, when_no_entry_plays_the_last_ones_message) {
    site web;
    web.route("/q1.m3u", "#EXTM3U\n@/q2.m3u\n");
    web.route("/q2.m3u", "#EXTM3U\n@/q3.m3u\n");
    web.route("/q3.m3u", "#EXTM3U\n@/q4.m3u\n");
    web.route("/q4.m3u", "#EXTM3U\n@/tom.mp3\n");
    web.route("/sem-som.pls", pls({"@/nao-existe.mp3", "@/video.mp4"}));
    web.route("/sem-som-antes.pls", pls({"@/video.mp4", "@/nao-existe.mp3"}));
    web.route("/vazia.pls", "[playlist]\nNumberOfEntries=0\n");
    web.route("/so-comentarios.m3u", "#EXTM3U\n#EXTINF:-1,nada\n");
    struct failure_case {
        const char* name;
        std::string address, message;
    } cases[] = {
        {"four levels of playlists", "/q1.m3u", open_failed},
        {"last entry has no audio", "/sem-som.pls", no_audio},
        {"last entry cannot be opened", "/sem-som-antes.pls", open_failed},
        {"pls without entries", "/vazia.pls", open_failed},
        {"m3u without entries", "/so-comentarios.m3u", open_failed},
        {"html page is no playlist", "/nao-existe.html", open_failed},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        player p(address_options(web.base() + c.address));
        expect_failure(p, c.message);
    }
    EXPECT_EQ(web.requests_for("/q4.m3u"), 2u); // tried, then seen to be a playlist too deep
    EXPECT_EQ(web.requests_for("/tom.mp3"), 0u);
}

// A body past 1 MiB, one that never ends and one from a server that stalls count as
// unopenable, within the bounds and a generous margin: 10 s for the fetch, and for a PLS body
// that never ends another 10 s for the media library's open before it; all at once.
TEST(playlist, bodies_past_the_bounds_are_unopenable) {
    site web;
    std::string big = pls({"@/tom.mp3"});
    while (big.size() <= (1u << 20)) {
        big += "Title9=" + std::string(100, 'x') + "\n";
    }
    web.route("/grande.pls", big + "File2=@/tom.mp3\n", "audio/x-scpls");
    // The first bytes come at once; the media library gives up on them after its probe.
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: audio/x-mpegurl\r\nConnection: close\r\n\r\n"
        "#EXTM3U\n" +
        web.base() + "/tom.mp3\n";
    for (int i = 0; i < 100; i++) {
        head += "#EXTINF:-1,linha de espera " + std::to_string(i) + "\n";
    }
    web.respond_slowly("/sem-fim.m3u", [&](int socket) {
        if (!send_all(socket, head)) {
            return;
        }
        while (!web.server.stopping() && send_all(socket, "# mais\n")) {
            std::this_thread::sleep_for(50ms);
        }
    });
    // A PLS body passes the media library's probe for a text format that it reads to its end:
    // without an end, only the bounds of the open stop it, whether the body flows or drips.
    std::string pls_head = "HTTP/1.1 200 OK\r\nContent-Type: audio/x-scpls\r\nConnection: "
                           "close\r\n\r\n" +
                           pls({web.base() + "/tom.mp3"});
    for (const char* path : {"/sem-fim.pls", "/pinga.pls"}) {
        bool drips = path == std::string("/pinga.pls");
        web.respond_slowly(path, [&, drips](int socket) {
            if (!send_all(socket, pls_head)) {
                return;
            }
            for (int i = 0; !web.server.stopping(); i++) {
                if (!send_all(socket, "Title" + std::to_string(i) + "=mais uma linha\n")) {
                    return;
                }
                if (drips) {
                    std::this_thread::sleep_for(50ms);
                }
            }
        });
    }
    web.respond_slowly("/trava.m3u", [&](int socket) {
        if (send_all(socket, head)) {
            web.hold(socket);
        }
    });
    auto started = clock_type::now();
    const std::vector<std::string> paths = {"/grande.pls", "/sem-fim.m3u", "/trava.m3u",
                                            "/sem-fim.pls", "/pinga.pls"};
    std::vector<std::unique_ptr<player>> players;
    for (const std::string& path : paths) {
        players.push_back(std::make_unique<player>(address_options(web.base() + path)));
    }
    for (size_t i = 0; i < paths.size(); i++) {
        SCOPED_TRACE(paths[i]);
        expect_failure(*players[i], open_failed, 30s);
    }
    auto took = std::chrono::duration_cast<duration>(clock_type::now() - started);
    EXPECT_LT(took, 28s);
    std::cout << "bounded playlist bodies failed after " << took.count() << " ms\n";
    EXPECT_EQ(web.requests_for("/tom.mp3"), 0u);
    web.server.stop();
}

// Resolving one address tries at most 10 entries, at every level together, and ends within
// 30 s whatever the servers do; a quit typed meanwhile ends it after the entry being tried.
TEST(playlist, resolving_an_address_is_bounded_in_entries_and_time) {
    site web;
    web.respond_slowly("/mudo.mp3", [&](int socket) { web.hold(socket); });
    std::vector<std::string> silent(1000, "@/mudo.mp3");
    std::string silent_lines = "#EXTM3U\n";
    for (const std::string& entry : silent) {
        silent_lines += entry + "\n";
    }
    web.route("/mudos.m3u", silent_lines, "audio/x-mpegurl");
    web.route("/mudos.pls", pls(silent), "audio/x-scpls");
    web.route("/faltam.pls", pls(std::vector<std::string>(1000, "@/falta.mp3")), "audio/x-scpls");
    web.route("/aninhada.pls", pls(std::vector<std::string>(20, "@/sub.pls")), "audio/x-scpls");
    web.route("/sub.pls", pls(std::vector<std::string>(20, "@/falta-sub.mp3")), "audio/x-scpls");
    web.route("/aninhada-muda.pls", pls(std::vector<std::string>(20, "@/sub-muda.pls")),
              "audio/x-scpls");
    web.route("/sub-muda.pls", pls(std::vector<std::string>(20, "@/mudo.mp3")), "audio/x-scpls");

    auto started = clock_type::now();
    player endless(address_options(web.base() + "/mudos.m3u"));
    player nested_silent(address_options(web.base() + "/aninhada-muda.pls"));
    player quitting(address_options(web.base() + "/mudos.pls"));
    std::this_thread::sleep_for(1s);
    quitting.send("q");
    {
        SCOPED_TRACE("q typed during the first silent entry");
        expect_failure(quitting, open_failed, 30s);
        auto ended = clock_type::now();
        // The entry gives up after its set-up time; the quit is acted on right after.
        auto took = std::chrono::duration_cast<duration>(ended - started);
        EXPECT_LT(took, 10s + 1500ms);
        std::cout << "q during set-up: ended after " << took.count() << " ms\n";
    }
    for (player* p : {&endless, &nested_silent}) {
        SCOPED_TRACE(p == &endless ? "1000 silent entries" : "nested lists of silent entries");
        expect_failure(*p, open_failed, 40s);
        auto took = std::chrono::duration_cast<duration>(clock_type::now() - started);
        EXPECT_LT(took, 30s);
        std::cout << "silent entries: ended after " << took.count() << " ms\n";
    }
    // Three players: each tried at most 10 silent entries (in 30 s, three of 10 s each at most).
    EXPECT_LE(web.requests_for("/mudo.mp3"), 7u);

    for (const char* list : {"/faltam.pls", "/aninhada.pls"}) {
        SCOPED_TRACE(list);
        player p(address_options(web.base() + list));
        expect_failure(p, open_failed, 40s);
    }
    EXPECT_EQ(web.requests_for("/falta.mp3"), 10u);
    // The nested list: one try of "/sub.pls" (opened, then fetched) and nine of its entries.
    EXPECT_EQ(web.requests_for("/sub.pls"), 2u);
    EXPECT_EQ(web.requests_for("/falta-sub.mp3"), 9u);
    web.server.stop();
}

// ---------------------------------------------------------------------------------------------
// Addresses from the network

// A station list with one station, "Rádio Lista", whose url is `url` (JSON-escaped by the
// caller), and the config.txt in `work` that names it.
void serve_station(site& web, const temp_dir& work, const std::string& url) {
    web.route("/estacoes.json", R"([{"nome_radio":"Rádio Lista","url":")" + url + R"("}])",
              "application/json");
    write_station_config(work, web.base() + "/estacoes.json");
}

TEST(network_addresses, a_station_that_is_a_playlist_plays_through_the_terminal) {
    site web;
    web.route("/extinf.m3u", "#EXTM3U\n#EXTINF:-1,Falta\n@/nao-existe.mp3\n@/tom.mp3\n",
              "audio/x-mpegurl");
    temp_dir work;
    serve_station(web, work, web.base() + "/extinf.m3u");
    player p(directory_mode(work, input_kind::terminal));
    ASSERT_TRUE(p.wait_stdout("]: ", 20s)) << p.errors();
    p.send("0\n");
    ASSERT_TRUE(p.wait_stdout(now_playing("Rádio Lista") + banner_first_line, 20s)) << p.errors();
    ASSERT_TRUE(p.wait_raw_mode(20s));
    expect_tone_then_quit(p);
}

TEST(network_addresses, local_files_pipes_and_redirects_to_files_are_refused) {
    site web;
    const std::string tone = media().file("tom.mp3");
    // A path-absolute entry resolves on the playlist's own server, where it is missing.
    web.route("/locais.m3u", "#EXTM3U\nfile://" + tone + "\n" + tone + "\nfile:" + tone + "\n");
    web.route("/pipe.m3u", "#EXTM3U\npipe:0\n");
    web.redirect("/para-arquivo.mp3", "file://" + tone);
    web.route("/redireciona.pls", pls({"@/para-arquivo.mp3"}));
    web.redirect("/lista-para-arquivo.pls", "file://" + media().file("local.pls"));
    write_file(media().file("local.pls"), pls({"tom.mp3"}));
    struct refused_case {
        const char* name;
        std::string url;
    } cases[] = {
        {"station url is a local path", tone},
        {"station url is a file: address", "file:" + tone},
        {"station url is pipe:0", "pipe:0"},
        {"station url is a local playlist", media().file("local.pls")},
        {"station url redirects to a file", web.base() + "/para-arquivo.mp3"},
        {"station playlist redirects to a local playlist", web.base() + "/lista-para-arquivo.pls"},
        {"station playlist names local files", web.base() + "/locais.m3u"},
        {"station playlist names pipe:0", web.base() + "/pipe.m3u"},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir work;
        serve_station(web, work, c.url);
        player p(directory_mode(work, input_kind::pipe));
        ASSERT_TRUE(p.wait_stdout("]: ", 20s)) << p.errors();
        p.send("0\n");
        expect_failure(p, open_failed);
        EXPECT_NE(p.out.find(now_playing("Rádio Lista") + banner_first_line), std::string::npos);
    }
    // Typed by the user, a playlist fetched from the network still names no local file.
    for (const char* path : {"/locais.m3u", "/pipe.m3u", "/redireciona.pls"}) {
        SCOPED_TRACE(path);
        player p(address_options(web.base() + path));
        expect_failure(p, open_failed);
    }
}

TEST(network_addresses, the_same_local_addresses_typed_by_the_user_play) {
    const std::string tone = media().file("tom.mp3");
    write_file(media().file("local.pls"), pls({"tom.mp3"}));
    for (std::string address : {tone, "file:" + tone, media().file("local.pls")}) {
        SCOPED_TRACE(address);
        expect_tone(address_options(address));
    }
}

} // namespace
