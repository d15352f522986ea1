// Live streams across an impaired link between two network namespaces: the suite's Icecast and
// HTTP servers on one side, the player on the other, with a mobile-like delay and jitter, and
// outages of the whole link at fixed moments. The tone plays without a hole from its first sound,
// keys act within their bound and "q" ends the player at once, however the link behaves.
#include "icecast.h"
#include "impaired_link.h"
#include "nginx.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

using namespace e2e;

namespace {

using clock_type = std::chrono::steady_clock;
constexpr size_t second = output_rate; // sample frames

// Mobile-like delay and jitter without the random loss, so that the outages decide and every run
// meets the same ones.
constexpr link_profile mobile_without_loss{80, 40, 0, 0};
// A short round trip (10 ms), where TCP's retransmissions come soonest and a 1 s outage still
// takes up to 1.75 s to come back.
constexpr link_profile short_link{5, 0, 0, 0};

// "q" ends the player within this long, whatever the link does meanwhile.
constexpr auto quit_bound = 500ms;

// Quits `p` with "q" and checks that it ends in order within `quit_bound`.
void expect_quick_quit(player& p) {
    EXPECT_LT(quit_in_order(p), quit_bound) << "\"q\" took that long to end the player";
}

// When the first sound of `p`, at frame `start` of its audio, was played: as many frames ago as
// have been played since.
clock_type::time_point heard_at(player& p, size_t start) {
    return clock_type::now() -
           std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(
               double(frame_count(p.samples()) - start) / output_rate));
}

// Plays `address` across `link` until `judged_seconds` have played after the first sound, with
// `length` outages starting `first` after the first sound and every `every`; checks that the
// tone has no hole.
void expect_outages_unheard(impaired_link& link, const std::string& address, duration first,
                            duration length, duration every, int outages, double judged_seconds) {
    player p(player_across_link(link, address));
    size_t start = wait_first_sound(p, 20s);
    ASSERT_NE(start, std::string::npos) << p.errors();
    // The outages count from the moment the first sound was played.
    auto heard = heard_at(p, start);
    std::vector<link_outage> plan;
    for (int i = 0; i < outages; i++) {
        plan.push_back({heard + first + every * i, length});
    }
    scheduled_outages run(link, plan);
    ASSERT_TRUE(p.wait_audio_bytes((start + size_t(judged_seconds * second)) * 4, 60s))
        << p.errors();
    std::string holes = tone_holes(p.samples(), start, size_t(judged_seconds * second));
    EXPECT_EQ(holes, "") << "outages of " << length.count() << " ms, the first " << first.count()
                         << " ms after the first sound";
    expect_quick_quit(p);
}

struct icecast_case {
    const char* name;
    const char* mount;
};

std::ostream& operator<<(std::ostream& out, const icecast_case& c) {
    return out << c.name;
}

class icecast_outage : public ::testing::TestWithParam<icecast_case> {};

TEST_P(icecast_outage, outages_of_900_ms_are_not_heard) {
    impaired_link* link = shared_link(mobile_without_loss);
    ASSERT_NE(link, nullptr);
    icecast_server* server = shared_icecast();
    ASSERT_NE(server, nullptr);
    // The first outage comes when the start's reserve is all there is; the second after the
    // reserve has been read ahead again.
    expect_outages_unheard(*link, across_link(*link, server->url(GetParam().mount)), 1s, 900ms, 5s,
                           2, 8.0);
}

INSTANTIATE_TEST_SUITE_P(real_link, icecast_outage,
                         ::testing::Values(icecast_case{"mp3_with_a_burst", mp3_mount},
                                           icecast_case{"ogg_vorbis", ogg_mount}),
                         [](const auto& info) { return std::string(info.param.name); });

struct link_case {
    const char* name;
    link_profile profile;
};

std::ostream& operator<<(std::ostream& out, const link_case& c) {
    return out << c.name;
}

class growing_reserve : public ::testing::TestWithParam<link_case> {};

// A stream without a burst comes in real time: it is heard on a small reserve, which grows while
// it plays a little slower. Once grown (within 40 s), outages of 900 ms and of 1 s are not heard.
TEST_P(growing_reserve, a_stream_without_a_burst_is_heard_at_once_and_its_reserve_grows) {
    impaired_link* link = shared_link(GetParam().profile);
    ASSERT_NE(link, nullptr);
    icecast_server* server = shared_icecast();
    ASSERT_NE(server, nullptr);
    auto started = clock_type::now();
    player p(player_across_link(*link, across_link(*link, server->url(no_burst_mount))));
    size_t start = wait_first_sound(p, 20s);
    ASSERT_NE(start, std::string::npos) << p.errors();
    auto heard = heard_at(p, start);
    double to_sound = std::chrono::duration<double>(heard - started).count();
    printf("[ first sound ] %s: %.2f s after the start\n", GetParam().name, to_sound);
    if (GetParam().profile.delay_ms == short_link.delay_ms) {
        EXPECT_LE(to_sound, 1.0) << "a stream without a burst is heard at once";
    }
    scheduled_outages run(*link, {{heard + 40s, 900ms}, {heard + 46s, 1s}});
    ASSERT_TRUE(p.wait_audio_bytes((start + 50 * second) * 4, 80s)) << p.errors();
    EXPECT_EQ(tone_holes(p.samples(), start, 50 * second), "")
        << "outages of 900 ms and 1 s, 40 and 46 s after the first sound";
    expect_quick_quit(p);
}

// Before the reserve has grown, a 1 s outage is heard, but for no longer than it lasted.
TEST_P(growing_reserve, an_early_outage_of_1_s_is_heard_no_longer_than_it_lasts) {
    impaired_link* link = shared_link(GetParam().profile);
    ASSERT_NE(link, nullptr);
    icecast_server* server = shared_icecast();
    ASSERT_NE(server, nullptr);
    player p(player_across_link(*link, across_link(*link, server->url(no_burst_mount))));
    size_t start = wait_first_sound(p, 20s);
    ASSERT_NE(start, std::string::npos) << p.errors();
    // 8 s in, the reserve has grown by 0.4 s of its 1.6 s.
    scheduled_outages run(*link, {{heard_at(p, start) + 8s, 1s}});
    ASSERT_TRUE(p.wait_audio_bytes((start + 13 * second) * 4, 30s)) << p.errors();
    for (const quiet_run& hole : tone_hole_spans(p.samples(), start, 13 * second)) {
        EXPECT_LE(hole.frames, second)
            << "a hole of " << hole.frames * 1000 / second << " ms at "
            << (hole.start - start) * 1000 / second << " ms after the first sound";
    }
    expect_quick_quit(p);
}

INSTANTIATE_TEST_SUITE_P(real_link, growing_reserve,
                         ::testing::Values(link_case{"short_link", short_link},
                                           link_case{"mobile_link", mobile_without_loss}),
                         [](const auto& info) { return std::string(info.param.name); });

// One live HLS stream for the program, served by the suite's server (which sees each request)
// and by nginx, as a station's web server serves it.
struct hls_station {
    live_hls stream;
    std::unique_ptr<http_server> server;
    nginx_server web;
};

hls_station* shared_hls() {
    static program_shared<hls_station> shared;
    // Its parts stop in their destructors.
    return shared_for_program<hls_station>(shared, "live HLS station", [](hls_station& made) {
        if (!start_live_hls(made.stream, 440)) {
            return false;
        }
        made.server = std::make_unique<http_server>(serve_folder(made.stream.dir.path));
        return start_nginx(made.web, made.stream.dir.path);
    });
}

TEST(real_link, live_hls_rides_out_outages_of_2_s) {
    impaired_link* link = shared_link(mobile_without_loss);
    ASSERT_NE(link, nullptr);
    hls_station* station = shared_hls();
    ASSERT_NE(station, nullptr);
    expect_outages_unheard(*link, across_link(*link, station->server->url("/live.m3u8")), 3s, 2s,
                           6s, 2, 12.0);
}

TEST(real_link, live_hls_rides_out_an_outage_during_a_list_reload) {
    impaired_link* link = shared_link(mobile_without_loss);
    ASSERT_NE(link, nullptr);
    hls_station* station = shared_hls();
    ASSERT_NE(station, nullptr);
    player p(player_across_link(*link, across_link(*link, station->server->url("/live.m3u8"))));
    size_t start = wait_first_sound(p, 20s);
    ASSERT_NE(start, std::string::npos) << p.errors();
    // The outage starts as the request for the list reaches the server, so that its answer is
    // lost on the way, once the player has played for 4 s.
    ASSERT_TRUE(p.wait_audio_bytes((start + 4 * second) * 4, 30s));
    size_t seen = station->server->requests().size();
    std::optional<scheduled_outages> outage;
    auto deadline = clock_type::now() + 10s;
    while (!outage && clock_type::now() < deadline) {
        std::vector<http_request> requests = station->server->requests();
        for (size_t i = seen; i < requests.size(); i++) {
            if (requests[i].path.ends_with(".m3u8")) {
                outage.emplace(*link, std::vector<link_outage>{{clock_type::now(), 2s}});
                break;
            }
        }
        seen = requests.size();
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(outage) << "no list reload within 10 s";
    ASSERT_TRUE(p.wait_audio_bytes((start + 12 * second) * 4, 30s));
    EXPECT_EQ(tone_holes(p.samples(), start, 12 * second), "");
    expect_quick_quit(p);
}

// Plays the live HLS station from nginx across `link` and checks that `judged_seconds` from the
// first sound have no hole; `meanwhile` runs once the first sound has come.
void expect_live_hls_whole(impaired_link& link, hls_station& station, double judged_seconds,
                           const std::function<void()>& meanwhile = {}) {
    ASSERT_TRUE(wait_listed(station.stream, 6, 20s)) << "the live HLS list never held 6 segments";
    player p(player_across_link(link, across_link(link, station.web.url("/live.m3u8"))));
    size_t start = wait_first_sound(p, 20s);
    ASSERT_NE(start, std::string::npos) << p.errors();
    if (meanwhile) {
        meanwhile();
    }
    size_t judged = size_t(judged_seconds * second);
    ASSERT_TRUE(p.wait_audio_bytes((start + judged) * 4, 60s)) << p.errors();
    EXPECT_EQ(tone_holes(p.samples(), start, judged), "");
    expect_quick_quit(p);
}

// AAC at 128 kbit/s in 2 s segments takes two thirds of the link: a segment takes 1.5 s to come,
// and the link must carry each one alone to bring it before the one in hand has played.
TEST(real_link, live_hls_plays_without_a_hole_on_a_thin_link) {
    impaired_link* link = shared_link(thin_link);
    ASSERT_NE(link, nullptr);
    hls_station* station = shared_hls();
    ASSERT_NE(station, nullptr);
    expect_live_hls_whole(*link, *station, 14.0);
}

TEST(real_link, keys_act_within_the_bound_on_a_lossy_mobile_link) {
    impaired_link* link = shared_link(mobile_link);
    ASSERT_NE(link, nullptr);
    icecast_server* server = shared_icecast();
    ASSERT_NE(server, nullptr);
    player p(player_across_link(*link, across_link(*link, server->url(no_burst_mount))));
    ASSERT_TRUE(p.wait_raw_mode());
    ASSERT_TRUE(wait_sound_for(p, 1.0)) << p.errors();
    expect_keys_act_within_bound(p, 770);
    expect_quick_quit(p);
}

TEST(real_link, q_ends_the_player_at_once_while_a_reconnection_s_syn_is_lost) {
    impaired_link* link = shared_link(mobile_without_loss);
    ASSERT_NE(link, nullptr);
    icecast_server* server = shared_icecast();
    ASSERT_NE(server, nullptr);
    start_tone_source(*server, spare_mount, stream_codec::mp3, 660);
    pid_t& source = server->sources.back();
    ASSERT_TRUE(wait_mount(*server, spare_mount)) << server->log();
    player p(player_across_link(*link, across_link(*link, server->url(spare_mount))));
    ASSERT_TRUE(p.wait_raw_mode());
    ASSERT_TRUE(wait_sound_for(p, 1.0)) << p.errors();
    // Nothing the player sends gets through any more, while the server's end of the stream does:
    // the player opens the stream again at once, and its SYN is lost, then the one sent a second
    // later. "q" comes while the second waits.
    scheduled_outages outage(*link, {{clock_type::now(), 4s, outage_way::from_player}});
    stop_process(source);
    std::this_thread::sleep_for(1500ms);
    expect_quick_quit(p);
}

// The station's segmenter dies 2 s after the first sound and is back 5 s later, appending to its
// list; its first new segment is listed 2 s after that. What was listed before the pause plays
// until 10 to 14 s after the first sound, the new segments after it. The last of the HLS cases:
// the stream goes on with a discontinuity.
TEST(real_link, live_hls_plays_on_while_its_segmenter_pauses_for_5_s) {
    impaired_link* link = shared_link(short_link);
    ASSERT_NE(link, nullptr);
    hls_station* station = shared_hls();
    ASSERT_NE(station, nullptr);
    expect_live_hls_whole(*link, *station, 19.0, [&] {
        std::this_thread::sleep_for(2s);
        kill_segmenter(station->stream);
        std::this_thread::sleep_for(5s);
        restart_segmenter(station->stream);
    });
}

} // namespace
