// HTTPS radio on a real Icecast server that serves TLS itself: a live mount plays and comes back
// through TLS after its source restarts, a PLS over HTTPS names it, the quit key acts at once,
// and a server that comes back with an expired certificate is never heard until a good one
// returns.
#include "harness.h"
#include "icecast.h"
#include "tls.h"

#include <gtest/gtest.h>

#include <memory>

using namespace e2e;

namespace {

using clock_type = std::chrono::steady_clock;
constexpr size_t second = output_rate; // sample frames
constexpr const char* live_mount = "/seguro.mp3";

const test_pki& pki() {
    static test_pki made;
    static bool ok = make_test_pki(made);
    EXPECT_TRUE(ok);
    return made;
}

// One server for the program, with a good certificate on its TLS socket and a 440 Hz source
// on `live_mount`.
icecast_server* server() {
    static program_shared<icecast_server> shared;
    return shared_for_program<icecast_server>(
        shared, "Icecast server with TLS",
        [](icecast_server& s) {
            use_tls_certificate(s, pki().server_file(certificate_kind::good));
            if (!start_icecast(s)) {
                return false;
            }
            start_tone_source(s, live_mount, stream_codec::mp3, 440);
            if (!wait_mount(s, live_mount)) {
                ADD_FAILURE() << "the mount did not go live:\n" << s.log();
                stop_icecast(s);
                return false;
            }
            return true;
        },
        stop_icecast);
}

// What the source of `mount` on `s` wrote, and the server's log, for a mount that did not go live.
std::string why_not_live(const icecast_server& s, const std::string& mount) {
    return read_file(s.dir.file("source" + mount.substr(1) + ".log")) + s.log();
}

run_options trusted(const std::string& address) {
    run_options options;
    options.args = {address};
    options.input = input_kind::terminal;
    trust_test_root(options, pki());
    return options;
}

// Waits until `p` plays a tone of `hertz` from frame `from` on, and a second of it.
size_t wait_second_of_tone(player& p, double hertz, size_t from = 0, duration timeout = 30s) {
    auto deadline = clock_type::now() + timeout;
    while (clock_type::now() < deadline) {
        std::vector<int16_t> audio = p.samples();
        size_t at = find_tone(audio, hertz, from);
        if (at != std::string::npos && frame_count(audio) > at + second) {
            for (int channel : {0, 1}) {
                EXPECT_NEAR(frequency(audio, channel, at, second), hertz, 2.0);
            }
            return at;
        }
        p.pump(100ms);
    }
    ADD_FAILURE() << hertz << " Hz not heard: " << p.errors();
    return std::string::npos;
}

// Quits with "q", which must end the player within half a second of the key.
void quit_at_once(player& p) {
    EXPECT_LT(quit_in_order(p), 500ms);
}

TEST(tls_live, a_pls_over_https_naming_an_https_mount_plays) {
    icecast_server* s = server();
    ASSERT_TRUE(s);
    http_server web([&](const http_request&, int socket) {
        send_all(socket,
                 http_response(
                     200, "[playlist]\nNumberOfEntries=1\nFile1=" + s->https_url(live_mount) + "\n",
                     "audio/x-scpls"));
    });
    tls_server front(pki().server_file(certificate_kind::good), web.port);
    player p(trusted(front.url("/radio.pls")));
    ASSERT_TRUE(p.wait_raw_mode());
    wait_second_of_tone(p, 440);
    quit_at_once(p);
}

TEST(tls_live, a_live_mount_over_https_comes_back_through_tls_after_its_source_restarts) {
    icecast_server* s = server();
    ASSERT_TRUE(s);
    start_tone_source(*s, spare_mount, stream_codec::mp3, 550);
    ASSERT_TRUE(wait_mount(*s, spare_mount)) << s->log();
    player p(trusted(s->https_url(spare_mount)));
    ASSERT_TRUE(p.wait_raw_mode());
    size_t first = wait_second_of_tone(p, 550);
    ASSERT_NE(first, std::string::npos);

    stop_process(s->sources.back());
    std::this_thread::sleep_for(1s);
    start_tone_source(*s, spare_mount, stream_codec::mp3, 660);
    ASSERT_TRUE(wait_mount(*s, spare_mount)) << s->log();
    wait_second_of_tone(p, 660, first);
    stop_process(s->sources.back());
    quit_at_once(p);
}

TEST(tls_live, a_server_back_with_an_expired_certificate_is_never_heard_until_a_good_one) {
    icecast_server* s = server();
    ASSERT_TRUE(s);
    player p(trusted(s->https_url(live_mount)));
    ASSERT_TRUE(p.wait_raw_mode());
    size_t first = wait_second_of_tone(p, 440);
    ASSERT_NE(first, std::string::npos);

    // Back with an expired certificate and another tone: every reconnection is refused.
    for (pid_t& source : s->sources) {
        stop_process(source);
    }
    use_tls_certificate(*s, pki().server_file(certificate_kind::expired));
    ASSERT_TRUE(restart_icecast(*s)) << s->log();
    start_tone_source(*s, live_mount, stream_codec::mp3, 770);
    ASSERT_TRUE(wait_mount(*s, live_mount)) << why_not_live(*s, live_mount);
    p.pump(8s);
    std::vector<int16_t> audio = p.samples();
    EXPECT_EQ(find_tone(audio, 770, first), std::string::npos);
    EXPECT_EQ(p.errors(), "");
    EXPECT_TRUE(p.running());

    // A good certificate again, with a third tone: heard once the schedule tries again.
    size_t before_good = frame_count(audio);
    stop_process(s->sources.back());
    use_tls_certificate(*s, pki().server_file(certificate_kind::good));
    ASSERT_TRUE(restart_icecast(*s)) << s->log();
    start_tone_source(*s, live_mount, stream_codec::mp3, 880);
    ASSERT_TRUE(wait_mount(*s, live_mount)) << why_not_live(*s, live_mount);
    wait_second_of_tone(p, 880, before_good);
    EXPECT_EQ(find_tone(p.samples(), 770, first), std::string::npos);
    quit_at_once(p);
}

} // namespace
