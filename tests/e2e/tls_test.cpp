// HTTPS through the real player against the suite's own TLS server on loopback, with a test
// authority trusted as a system one: good servers play (redirects, HLS with a key, a station
// list), refused certificates give their reason and no request reaches the server, nested HLS
// requests stay checked and on the network, DASH is not opened, and a handshake that never ends
// or breaks fails without a certificate line.
#include "harness.h"
#include "tls.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

using namespace e2e;
using namespace e2e::texts;

namespace {

using clock_type = std::chrono::steady_clock;
const std::string peer_refused = certificate_refused("Peer certificate failed verification");
const std::string host_refused =
    certificate_refused("The certificate's owner does not match hostname 127.0.0.1");
constexpr double tone_hertz = 440;

const test_pki& pki() {
    static test_pki made;
    static bool ok = make_test_pki(made);
    EXPECT_TRUE(ok);
    return made;
}

// The media every case serves, made once: a tone, the tone as HLS with an AES-128 key (its
// key named by an address given later, see `hls_with_key`), and the tone as plain segments.
const temp_dir& media() {
    static temp_dir folder;
    static bool made = [] {
        make_media("-f lavfi -i sine=frequency=440:duration=4 -ac 2", folder.file("tom.mp3"));
        make_media("-f lavfi -i sine=frequency=440:duration=4 -ac 2 -c:a aac -f hls -hls_time 1 "
                   "-hls_list_size 0 -hls_segment_filename " +
                       folder.file("seg%d.ts"),
                   folder.file("plain.m3u8"));
        return true;
    }();
    (void)made;
    return folder;
}

// A loopback web site: fixed answers by path, then the files of the media folder.
struct site {
    site()
        : server([this](const http_request& request, int socket) {
              std::optional<std::string> answer;
              {
                  std::lock_guard guard(lock);
                  if (auto route = routes.find(request.path); route != routes.end()) {
                      answer = route->second;
                  }
              }
              if (answer) {
                  send_all(socket, *answer);
              } else {
                  files(request, socket);
              }
          }) {}
    void route(const std::string& path, const std::string& body, const std::string& type) {
        std::lock_guard guard(lock);
        routes[path] = http_response(200, body, type);
    }
    void redirect(const std::string& path, const std::string& location) {
        std::lock_guard guard(lock);
        routes[path] = http_response(302, "", "text/plain", "Location: " + location + "\r\n");
    }
    http_server::handler files = serve_folder(media().path);
    std::mutex lock;
    std::map<std::string, std::string> routes;
    http_server server;
};

// A site behind a TLS server with a certificate of `kind`.
struct https_site {
    explicit https_site(certificate_kind kind) : front(pki().server_file(kind), web.server.port) {}
    std::string url(const std::string& path) const { return front.url(path); }
    site web;
    tls_server front;
};

run_options trusted(std::vector<std::string> args, input_kind input = input_kind::pipe) {
    run_options options;
    options.args = std::move(args);
    options.input = input;
    trust_test_root(options, pki());
    return options;
}

// Directory mode in `work`, whose config.txt names a station list on `on` with one station,
// `name`, at `url`.
run_options station_list_run(https_site& on, const temp_dir& work, const std::string& name,
                             const std::string& url) {
    on.web.route("/estacoes.json", R"([{"nome_radio":")" + name + R"(","url":")" + url + R"("}])",
                 "application/json");
    write_station_config(work, on.url("/estacoes.json"));
    run_options options = trusted({"-a"});
    options.cwd = work.path;
    return options;
}

void expect_tone_then_quit(player& p) {
    ASSERT_TRUE(wait_sound_for(p, 1.0)) << p.errors();
    std::vector<int16_t> audio = p.samples();
    size_t start = first_sound(audio);
    for (int channel : {0, 1}) {
        EXPECT_NEAR(frequency(audio, channel, start + output_rate / 10, output_rate / 2),
                    tone_hertz, 3.0);
    }
    quit_in_order(p);
}

TEST(tls, the_namespace_trusts_the_test_root_and_only_inside) {
    // The player's own trust store outside the namespace knows nothing of the test root.
    https_site good(certificate_kind::good);
    run_options outside;
    outside.args = {good.url("/tom.mp3")};
    player plain(outside);
    expect_failure_end(plain, peer_refused + open_failed, 20s);

    run_options check = trusted({});
    check.binary = "/bin/sh";
    check.args = {"-c", "grep -c BEGIN /etc/ssl/certs/ca-certificates.crt"};
    player inside(check);
    EXPECT_EQ(inside.wait_code(10s), 0) << inside.errors();
    size_t system_count = 0;
    for (size_t at = read_file("/etc/ssl/certs/ca-certificates.crt").find("BEGIN");
         at != std::string::npos;
         at = read_file("/etc/ssl/certs/ca-certificates.crt").find("BEGIN", at + 1)) {
        system_count++;
    }
    EXPECT_EQ(inside.out, std::to_string(system_count + 1) + "\n");
}

TEST(tls, a_good_server_plays_at_its_pitch) {
    https_site good(certificate_kind::good);
    player p(trusted({good.url("/tom.mp3")}));
    expect_tone_then_quit(p);
}

TEST(tls, refused_certificates_give_the_reason_and_no_request_reaches_the_server) {
    struct refused_case {
        certificate_kind kind;
        std::string reason_line;
    };
    const refused_case cases[] = {
        {certificate_kind::expired, peer_refused},
        {certificate_kind::not_yet_valid, peer_refused},
        {certificate_kind::wrong_host, host_refused},
        {certificate_kind::self_signed, peer_refused},
        {certificate_kind::untrusted, peer_refused},
        {certificate_kind::missing_intermediate, peer_refused},
    };
    // All at once: each is refused right after its handshake.
    std::vector<std::unique_ptr<https_site>> sites;
    std::vector<std::unique_ptr<player>> players;
    for (const refused_case& c : cases) {
        sites.push_back(std::make_unique<https_site>(c.kind));
        players.push_back(std::make_unique<player>(trusted({sites.back()->url("/tom.mp3")})));
    }
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(certificate_kind_name(cases[i].kind));
        player& p = *players[i];
        expect_failure_end(p, cases[i].reason_line + open_failed, 20s);
        EXPECT_EQ(p.audio_bytes(), 0u);
        EXPECT_EQ(sites[i]->front.connections(), 1);
        EXPECT_TRUE(sites[i]->web.server.requests().empty());
    }
}

TEST(tls, protocols_that_would_not_check_the_certificate_are_not_opened) {
    https_site good(certificate_kind::good);
    for (const char* scheme : {"rtsps", "rtmpts", "RTSPS"}) {
        SCOPED_TRACE(scheme);
        std::string address =
            std::string(scheme) + "://127.0.0.1:" + std::to_string(good.front.port) + "/live/tom";
        player p(trusted({address}));
        expect_failure_end(p, open_failed, 20s);
    }
    EXPECT_EQ(good.front.connections(), 0);
}

TEST(tls, an_rtsp_server_cannot_redirect_to_rtsps) {
    https_site good(certificate_kind::good);
    std::string target = "rtsps://127.0.0.1:" + std::to_string(good.front.port) + "/live/tom";
    http_server rtsp([&](const http_request& request, int socket) {
        std::string sequence = request.header("CSeq");
        send_all(socket, "RTSP/1.0 302 Found\r\nCSeq: " + sequence + "\r\nLocation: " + target +
                             "\r\n\r\n");
    });
    player p(trusted({"rtsp://127.0.0.1:" + std::to_string(rtsp.port) + "/live/tom"}));
    expect_failure_end(p, open_failed, 20s);
    EXPECT_FALSE(rtsp.requests().empty());
    EXPECT_EQ(good.front.connections(), 0);
}

TEST(tls, redirects_are_followed_and_every_server_is_checked) {
    https_site good(certificate_kind::good);
    https_site bad(certificate_kind::untrusted);
    site plain;
    plain.redirect("/para-https.mp3", good.url("/tom.mp3"));
    good.web.redirect("/para-ruim.mp3", bad.url("/tom.mp3"));
    good.web.redirect("/para-http.mp3", plain.server.url("/tom.mp3"));

    for (const std::string& address :
         {plain.server.url("/para-https.mp3"), good.url("/para-http.mp3")}) {
        SCOPED_TRACE(address);
        player p(trusted({address}));
        expect_tone_then_quit(p);
    }
    player refused(trusted({good.url("/para-ruim.mp3")}));
    expect_failure_end(refused, peer_refused + open_failed, 20s);
    EXPECT_TRUE(bad.web.server.requests().empty());
}

// The tone as HLS whose AES-128 key is fetched from `key_address`; the list is `name`.
void hls_with_key(const std::string& name, const std::string& key_address) {
    const temp_dir& folder = media();
    write_file(folder.file(name + ".key"), "0123456789abcdef");
    write_file(folder.file(name + ".keyinfo"),
               key_address + "\n" + folder.file(name + ".key") + "\n");
    make_media("-f lavfi -i sine=frequency=440:duration=4 -ac 2 -c:a aac -f hls -hls_time 1 "
               "-hls_list_size 0 -hls_key_info_file " +
                   folder.file(name + ".keyinfo") + " -hls_segment_filename " +
                   folder.file(name + "%d.ts"),
               folder.file(name + ".m3u8"));
}

TEST(tls, hls_plays_with_its_key_and_every_nested_request_is_checked) {
    https_site good(certificate_kind::good);
    https_site bad(certificate_kind::expired);
    hls_with_key("cifrado", good.url("/cifrado.key"));
    player p(trusted({good.url("/cifrado.m3u8")}));
    expect_tone_then_quit(p);
    size_t key_requests = 0;
    for (const http_request& r : good.web.server.requests()) {
        key_requests += r.path == "/cifrado.key";
    }
    EXPECT_GE(key_requests, 1u);

    // A variant list, a key and the segments on the refused server, each alone.
    good.web.route("/variante.m3u8",
                   "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=128000\n" + bad.url("/plain.m3u8") + "\n",
                   "application/vnd.apple.mpegurl");
    hls_with_key("chave-ruim", bad.url("/chave-ruim.key"));
    std::string segments = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    for (int i = 0; i < 4; i++) {
        segments += "#EXTINF:1.0,\n" + bad.url("/seg" + std::to_string(i) + ".ts") + "\n";
    }
    good.web.route("/segmentos.m3u8", segments + "#EXT-X-ENDLIST\n",
                   "application/vnd.apple.mpegurl");
    for (const char* path : {"/variante.m3u8", "/chave-ruim.m3u8", "/segmentos.m3u8"}) {
        SCOPED_TRACE(path);
        player refused(trusted({good.url(path)}));
        expect_failure_end(refused, peer_refused + open_failed, 20s);
        EXPECT_EQ(refused.audio_bytes(), 0u);
    }
    EXPECT_TRUE(bad.web.server.requests().empty());
}

TEST(tls, a_live_list_whose_segments_are_refused_gives_up_within_the_set_up_bound) {
    https_site good(certificate_kind::good);
    https_site bad(certificate_kind::wrong_host);
    // No end tag: the library would reload the list and retry for as long as it is live.
    std::string live = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
    for (int i = 0; i < 3; i++) {
        live += "#EXTINF:1.0,\n" + bad.url("/seg" + std::to_string(i) + ".ts") + "\n";
    }
    good.web.route("/ao-vivo.m3u8", live, "application/vnd.apple.mpegurl");
    player p(trusted({good.url("/ao-vivo.m3u8")}, input_kind::terminal));
    ASSERT_TRUE(p.wait_raw_mode());
    auto started = clock_type::now();
    // The set-up gives up 10 s after it began; a key cannot cut it short, but must not hurt.
    p.send("q");
    expect_failure_end(p, host_refused + open_failed, 14s);
    EXPECT_LT(clock_type::now() - started, 14s);
    EXPECT_TRUE(bad.web.server.requests().empty());
    EXPECT_TRUE(p.terminal_settings().c_lflag & ECHO);
}

TEST(tls, a_network_hls_list_naming_a_local_segment_is_refused) {
    https_site good(certificate_kind::good);
    std::string local =
        "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nfile:" + media().file("seg0.ts") +
        "\n#EXT-X-ENDLIST\n";
    good.web.route("/local.m3u8", local, "application/vnd.apple.mpegurl");
    // Typed, and from a station list (which holds every address it gives to the network).
    temp_dir work;
    run_options from_list = station_list_run(good, work, "Local", good.url("/local.m3u8"));
    for (const run_options& options : {trusted({good.url("/local.m3u8")}), from_list}) {
        SCOPED_TRACE(options.args[0]);
        player p(options);
        if (options.args[0] == "-a") {
            ASSERT_TRUE(p.wait_stdout("]: ", 20s)) << p.errors();
            p.send("0\n");
        }
        expect_failure_end(p, open_failed, 20s);
        EXPECT_EQ(p.audio_bytes(), 0u);
    }
}

TEST(tls, a_station_list_and_its_station_over_https_play) {
    https_site good(certificate_kind::good);
    temp_dir work;
    player p(station_list_run(good, work, "Segura", good.url("/tom.mp3")));
    ASSERT_TRUE(p.wait_stdout("]: ", 20s)) << p.errors();
    p.send("0\n");
    ASSERT_TRUE(p.wait_stdout(now_playing("Segura"), 20s)) << p.errors();
    expect_tone_then_quit(p);
}

TEST(tls, a_handshake_that_times_out_or_breaks_gives_the_open_failure_alone) {
    tls_server silent("", closed_port(), handshake_kind::never);
    tls_server broken("", closed_port(), handshake_kind::broken);
    // Both at once; the silent one fails after the 10 s read time-out.
    player never(trusted({silent.url("/tom.mp3")}));
    player garbled(trusted({broken.url("/tom.mp3")}));
    for (player* p : {&never, &garbled}) {
        expect_failure_end(*p, open_failed, 20s);
    }
    EXPECT_EQ(silent.connections(), 1);
    EXPECT_EQ(broken.connections(), 1);
}

// "[playlist]" with `entries` as File1, File2...
std::string pls(const std::vector<std::string>& entries) {
    std::string body = "[playlist]\nNumberOfEntries=" + std::to_string(entries.size()) + "\n";
    for (size_t i = 0; i < entries.size(); i++) {
        body += "File" + std::to_string(i + 1) + "=" + entries[i] + "\n";
    }
    return body;
}

TEST(tls, of_playlist_entries_tried_in_turn_only_the_last_one_tells_its_refusal) {
    https_site bad(certificate_kind::self_signed);
    site web;
    std::string nobody = "http://127.0.0.1:" + std::to_string(closed_port()) + "/tom.mp3";
    web.route("/ruim-por-ultimo.pls", pls({nobody, bad.url("/tom.mp3")}), "audio/x-scpls");
    web.route("/ruim-primeiro.pls", pls({bad.url("/tom.mp3"), nobody}), "audio/x-scpls");
    struct entries_case {
        const char* path;
        std::string errors;
    };
    for (const entries_case& c : {entries_case{"/ruim-por-ultimo.pls", peer_refused + open_failed},
                                  entries_case{"/ruim-primeiro.pls", open_failed}}) {
        SCOPED_TRACE(c.path);
        player p(trusted({web.server.url(c.path)}));
        expect_failure_end(p, c.errors, 20s);
    }
    EXPECT_TRUE(bad.web.server.requests().empty());
}

TEST(tls, dash_is_not_opened_as_its_segments_would_go_unchecked) {
    https_site good(certificate_kind::good);
    const temp_dir& folder = media();
    make_media("-f lavfi -i sine=frequency=440:duration=4 -ac 2 -c:a aac -f dash -seg_duration 1",
               folder.file("radio.mpd"));
    // Over HTTPS, over HTTP, and from a local file.
    for (const std::string& address :
         {good.url("/radio.mpd"), good.web.server.url("/radio.mpd"), folder.file("radio.mpd")}) {
        SCOPED_TRACE(address);
        player p(trusted({address}));
        expect_failure_end(p, open_failed, 20s);
        EXPECT_EQ(p.audio_bytes(), 0u);
    }
    // The manifest was read, and no segment was asked for.
    for (const http_request& r : good.web.server.requests()) {
        EXPECT_EQ(r.path, "/radio.mpd");
    }
}

} // namespace

namespace {

// Routes through which an input would open addresses by itself, past the checked opener: each
// aims at a server whose certificate nobody signed, typed or as a station's address.
struct self_opening_route {
    const char* name;
    std::string address;
    bool from_station_list = false;
};

TEST(tls, inputs_that_open_addresses_by_themselves_are_not_opened) {
    https_site bad(certificate_kind::self_signed);
    https_site good(certificate_kind::good); // serves the station lists
    site web;
    // A concat script with a relative entry, which its server sends on to the bad one.
    web.route("/lista.ffconcat", "ffconcat version 1.0\nfile r/tom.mp3\n", "text/plain");
    web.redirect("/r/tom.mp3", bad.url("/tom.mp3"));
    // An HLS list whose only segment is sent on to the bad server.
    web.route("/desvio.m3u8",
              "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nsegmento.ts\n#EXT-X-ENDLIST\n",
              "application/vnd.apple.mpegurl");
    web.redirect("/segmento.ts", bad.url("/seg0.ts"));
    // A VobSub index, whose .sub the demuxer asks for beside it.
    web.route("/legenda.idx",
              "# VobSub index file, v7 (do not modify this line!)\nsize: 720x480\n"
              "id: en, index: 0\ntimestamp: 00:00:01:000, filepos: 000000000\n",
              "text/plain");
    web.redirect("/legenda.sub", bad.url("/legenda.sub"));
    std::string bad_port = std::to_string(bad.front.port);
    const self_opening_route routes[] = {
        {"concat entry redirected to https", web.server.url("/lista.ffconcat")},
        {"concat entry redirected to https, from a station list", web.server.url("/lista.ffconcat"),
         true},
        {"hls+https", "hls+" + bad.url("/plain.m3u8")},
        {"hls+http with a redirected segment", "hls+" + web.server.url("/desvio.m3u8")},
        {"gophers", "gophers://127.0.0.1:" + bad_port + "/1/tom.mp3"},
        {"vobsub with a redirected .sub", web.server.url("/legenda.idx")},
        {"vobsub with a redirected .sub, from a station list", web.server.url("/legenda.idx"),
         true},
        {"async over the suite's own server", "async:" + web.server.url("/tom.mp3")},
    };
    for (const self_opening_route& route : routes) {
        SCOPED_TRACE(route.name);
        temp_dir work;
        run_options options = route.from_station_list
                                  ? station_list_run(good, work, "Rota", route.address)
                                  : trusted({route.address});
        int connections_before = bad.front.connections();
        size_t requests_before = bad.web.server.requests().size();
        player p(options);
        if (route.from_station_list) {
            ASSERT_TRUE(p.wait_stdout("]: ", 20s)) << p.errors();
            p.send("0\n");
        }
        expect_failure_end(p, open_failed, 20s);
        EXPECT_EQ(p.audio_bytes(), 0u);
        EXPECT_EQ(bad.front.connections(), connections_before);
        EXPECT_EQ(bad.web.server.requests().size(), requests_before);
    }
}

} // namespace
