// Addresses from the network (a station's url, an entry of a fetched playlist) that name a lower
// layer of a stream protocol, or the RTSP demuxer under another name: none is opened, none
// listens, and no server they name sees a connection. Typed by the user, a UDP source plays.
#include "harness.h"
#include "tls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace e2e;
using namespace e2e::texts;

namespace {

// A loopback port that counts the connections it accepts, and holds each one open.
struct connection_counter {
    connection_counter() {
        listener = listen_loopback(&port);
        acceptor = std::thread([this] {
            std::vector<int> held;
            while (!stopping) {
                pollfd fd{listener, POLLIN, 0};
                if (poll(&fd, 1, 50) > 0) {
                    int connection = accept(listener, nullptr, nullptr);
                    if (connection >= 0) {
                        accepted++;
                        held.push_back(connection);
                    }
                }
            }
            for (int connection : held) {
                close(connection);
            }
        });
    }
    ~connection_counter() {
        stopping = true;
        acceptor.join();
        close(listener);
    }
    int port = 0;
    int listener = -1;
    std::atomic<int> accepted{0};
    std::atomic<bool> stopping{false};
    std::thread acceptor;
};

// Whether anything listens on, or is bound to, `port` (TCP or UDP) as `ss` sees it now.
bool port_in_use(int port) {
    std::string p = std::to_string(port);
    return !shell_output("ss -Hlntu '( sport = :" + p + " )' 2>/dev/null").empty();
}

// Waits for `p` to end, checking all the while that nothing listens on `port`.
void expect_refused_without_listening(player& p, int port) {
    bool listened = false;
    for (int i = 0; i < 1000 && p.running(); i++) {
        listened = listened || port_in_use(port);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(listened) << "port " << port;
    expect_failure_end(p, open_failed, 20s);
    EXPECT_EQ(p.audio_bytes(), 0u);
}

// The station list and the playlist that the cases are served in, set for each case.
struct station_site {
    station_site()
        : server([this](const http_request& request, int socket) {
              std::lock_guard guard(lock);
              if (request.path == "/estacoes.json") {
                  send_all(socket, http_response(200, R"([{"nome_radio":"Rádio Baixa","url":")" +
                                                          url + R"("}])"));
              } else if (request.path == "/lista.pls") {
                  send_all(socket, http_response(200,
                                                 "[playlist]\nNumberOfEntries=1\nFile1=" + url +
                                                     "\nTitle1=Baixa\nVersion=2\n",
                                                 "audio/x-scpls"));
              } else if (request.path == "/lista.m3u") {
                  send_all(socket, http_response(200, "#EXTM3U\n#EXTINF:-1,Baixa\n" + url + "\n",
                                                 "audio/x-mpegurl"));
              } else if (request.path == "/lista.m3u8") {
                  send_all(socket, http_response(200,
                                                 "#EXTM3U\n#EXT-X-TARGETDURATION:1\n"
                                                 "#EXTINF:1.0,\n" +
                                                     url + "\n#EXT-X-ENDLIST\n",
                                                 "application/vnd.apple.mpegurl"));
              } else {
                  send_all(socket, http_response(404, "", "text/plain"));
              }
          }) {}
    void set(const std::string& address) {
        std::lock_guard guard(lock);
        url = address;
    }
    std::mutex lock;
    std::string url;
    http_server server;
};

TEST(network_schemes, lower_layers_and_aliases_from_the_network_are_never_opened) {
    test_pki pki;
    ASSERT_TRUE(make_test_pki(pki));
    const std::string self_signed = pki.server_file(certificate_kind::self_signed);
    http_server backend(serve_folder(pki.dir.path));
    tls_server tls(self_signed, backend.port);
    connection_counter plain;
    // An RTSP server that sends every client on to RTSPS, on the TLS server.
    http_server rtsp([&](const http_request& request, int socket) {
        send_all(socket, "RTSP/1.0 302 Found\r\nCSeq: " + request.header("CSeq") +
                             "\r\nLocation: rtsps://127.0.0.1:" + std::to_string(tls.port) +
                             "/tom\r\n\r\n");
    });
    const std::string tls_at = "127.0.0.1:" + std::to_string(tls.port);
    const std::string plain_at = "127.0.0.1:" + std::to_string(plain.port);
    const int listen_port = closed_port();
    const std::string any_at = "0.0.0.0:" + std::to_string(listen_port);
    const std::vector<std::string> addresses = {
        "satip://127.0.0.1:" + std::to_string(rtsp.port) + "/tom",
        "tls://" + tls_at + "/?cafile=" + self_signed,
        "tls://" + tls_at + "/?cafile=/dev/zero",
        "tls://" + tls_at + "/?cafile=/dev/stdin",
        "tcp://" + any_at + "?listen=1",
        "udp://" + any_at,
        "udp://" + any_at + "?fifo_size=5000000&buffer_size=50000000",
        "tcp://" + plain_at,
        "httpproxy://" + plain_at + "/" + tls_at,
    };
    station_site web;
    for (const std::string& address : addresses) {
        web.set(address);
        {
            SCOPED_TRACE("station url " + address);
            temp_dir work;
            write_station_config(work, web.server.url("/estacoes.json"));
            player p(directory_mode(work));
            ASSERT_TRUE(p.wait_stdout("]: ", 20s)) << p.errors();
            p.send("0\n");
            expect_refused_without_listening(p, listen_port);
        }
        for (const char* list : {"/lista.pls", "/lista.m3u"}) {
            SCOPED_TRACE(std::string("entry of the fetched ") + list + " " + address);
            run_options options;
            options.args = {web.server.url(list)};
            player p(options);
            expect_refused_without_listening(p, listen_port);
        }
    }
    EXPECT_EQ(rtsp.requests().size(), 0u);
    // Typed, "satip:" is RTSP, and held to its list: no TLS for the redirect.
    {
        SCOPED_TRACE("typed satip address");
        run_options options;
        options.args = {addresses[0]};
        player p(options);
        expect_failure_end(p, open_failed, 20s);
        EXPECT_GT(rtsp.requests().size(), 0u);
    }
    // An HLS list, even one the user typed, names its segments from the network too: the proxy
    // tunnel (which the demuxer takes for HTTP) is no segment.
    {
        SCOPED_TRACE("HLS segment through the proxy tunnel");
        web.set(addresses.back() + "/tom.ts");
        run_options options;
        options.args = {web.server.url("/lista.m3u8")};
        player p(options);
        EXPECT_EQ(p.wait_code(20s), 1);
        EXPECT_EQ(p.audio_bytes(), 0u);
    }
    EXPECT_EQ(tls.connections(), 0);
    EXPECT_EQ(plain.accepted, 0);
}

// The user's own udp:// address keeps working: an MPEG-TS radio sent to a loopback port.
TEST(network_schemes, a_typed_udp_source_still_plays) {
    const int port = closed_port();
    temp_dir work;
    const std::string address = "udp://127.0.0.1:" + std::to_string(port);
    run_options options = on_terminal(address);
    player p(options);
    pid_t source = spawn_process({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi",
                                  "-i", "sine=frequency=440:duration=30", "-ac", "2", "-c:a", "aac",
                                  "-f", "mpegts", address + "?pkt_size=1316"},
                                 work.file("source.log"));
    ASSERT_GT(source, 0);
    ASSERT_TRUE(wait_sound_for(p, 1.0, 20s)) << p.errors();
    std::vector<int16_t> audio = p.samples();
    EXPECT_NE(find_tone(audio, 440, first_sound(audio)), std::string::npos);
    quit_in_order(p);
    stop_process(source);
}

} // namespace
