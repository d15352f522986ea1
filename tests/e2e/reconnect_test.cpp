// A live station that drops comes back by itself: on a real Icecast server, a source that stops
// and returns, the server itself restarting, a long outage and a chained Ogg source restarting
// are each heard again at their pitch, with nothing printed and no key pressed.
#include "harness.h"
#include "icecast.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

using namespace e2e;

namespace {

using clock_type = std::chrono::steady_clock;
constexpr size_t second = output_rate; // sample frames

// Makes a chained Ogg file in `dir`: `first` Hz at 44.1 kHz stereo, then `second_hz` at
// 22.05 kHz mono, 3 s each.
std::string chained_ogg(const temp_dir& dir, const std::string& name, double first,
                        double second_hz) {
    std::string path = dir.file(name + ".ogg");
    make_chained_ogg(path, {{first, 3, 44100, 2, ""}, {second_hz, 3, 22050, 1, ""}});
    return path;
}

// The station that a case plays: a tone source on `mount`, started and stopped by the case.
struct station {
    station(icecast_server& on, std::string at) : server(on), mount(std::move(at)) {}
    icecast_server& server;
    std::string mount;
    // The source's place in `server.sources`, which stop_process marks as stopped.
    std::optional<size_t> source;
    std::unique_ptr<put_source> ogg; // for the chained Ogg case
    temp_dir media;

    void start_tone(stream_codec codec, double hertz) {
        start_tone_source(server, mount, codec, hertz);
        source = server.sources.size() - 1;
    }
    void stop_tone() {
        if (source) {
            stop_process(server.sources[*source]);
        }
    }
    void start_ogg(const std::string& path) {
        ogg = std::make_unique<put_source>();
        start_put_source(*ogg, server, mount, path);
    }
};

// One kind of outage: how the case starts its station, and how it takes it away and brings it
// back with another tone, as often as it has returning tones.
struct outage_case {
    const char* name;
    std::string mount;
    double first_hertz;
    std::function<void(station&)> start;
    // Takes the station away and brings it back with `hertz`; false when the station could
    // not be brought back.
    std::function<bool(station&, double hertz)> drop_and_return;
    std::vector<double> returning_hertz; // one outage per tone
    double bound_seconds;                // from the return to the tone heard again
};

bool stop_for(station& s, std::chrono::milliseconds outage, stream_codec codec, double hertz) {
    s.stop_tone();
    std::this_thread::sleep_for(outage);
    s.start_tone(codec, hertz);
    return wait_mount(s.server, s.mount);
}

TEST(reconnect, every_outage_of_a_live_station_is_heard_again_within_the_bound) {
    icecast_server server;
    ASSERT_TRUE(start_icecast(server));
    // A returning station is heard within the gap of the schedule it lands in (at most 5 s)
    // plus about 1.5 s; an outage of a few seconds is heard again within 3 s. A second more
    // on top leaves room for a loaded machine; a player that never reconnects exceeds any.
    const std::vector<outage_case> cases = {
        {"the source stops for 3 s and returns, three times in a row",
         spare_mount,
         440,
         [](station& s) { s.start_tone(stream_codec::mp3, 440); },
         [](station& s, double hertz) { return stop_for(s, 3000ms, stream_codec::mp3, hertz); },
         {550, 660, 770},
         // The returns come closer together than the 10 s of audio that start the schedule
         // over, so a later one may land in a gap of 4 or 5 s; the source that returns sends no
         // burst, and the player holds 1.5 s of it before it plays.
         7.0},
        {"the Icecast server itself stops and starts on the same port, coming back as Ogg",
         spare_mount,
         880,
         [](station& s) { s.start_tone(stream_codec::mp3, 880); },
         [](station& s, double hertz) {
             s.stop_tone();
             if (!restart_icecast(s.server)) {
                 return false;
             }
             s.start_tone(stream_codec::ogg_vorbis, hertz);
             return wait_mount(s.server, s.mount);
         },
         {990},
         4.0},
        {"an outage of 20 s, coming back as AAC",
         spare_mount,
         440,
         [](station& s) { s.start_tone(stream_codec::mp3, 440); },
         [](station& s, double hertz) {
             return stop_for(s, 20000ms, stream_codec::aac_adts, hertz);
         },
         {660},
         7.5},
        {"a chained Ogg source restarts",
         chain_mount,
         440,
         [](station& s) { s.start_ogg(chained_ogg(s.media, "before", 440, 880)); },
         [](station& s, double hertz) {
             std::string next = chained_ogg(s.media, "after", hertz, hertz * 2);
             s.ogg.reset();
             std::this_thread::sleep_for(3000ms);
             s.start_ogg(next);
             return wait_mount(s.server, s.mount);
         },
         {330},
         4.0},
    };
    for (const outage_case& c : cases) {
        SCOPED_TRACE(c.name);
        station s(server, c.mount);
        c.start(s);
        ASSERT_TRUE(wait_mount(server, c.mount)) << server.log();
        // A listener that comes right after its source gets no burst.
        std::this_thread::sleep_for(1500ms);

        run_options options;
        options.args = {server.url(c.mount)};
        options.input = input_kind::terminal;
        player p(options);
        ASSERT_TRUE(p.wait_raw_mode());
        std::string shown = p.out;
        ASSERT_TRUE(seconds_until_tone(p, c.first_hertz, 0, clock_type::now(), 20s))
            << p.errors() << server.log();
        for (size_t outage = 0; outage < c.returning_hertz.size(); outage++) {
            double hertz = c.returning_hertz[outage];
            SCOPED_TRACE(hertz);
            size_t before = p.samples().size() / 2;
            ASSERT_TRUE(c.drop_and_return(s, hertz)) << server.log();
            auto returned = clock_type::now();
            std::optional<double> heard = seconds_until_tone(p, hertz, before, returned, 30s);
            ASSERT_TRUE(heard) << p.errors() << server.log();
            printf("[ heard again ] %-78s %.2f s after the return\n", c.name, *heard);
            EXPECT_LT(*heard, c.bound_seconds);
            ASSERT_TRUE(p.wait_audio_bytes((p.samples().size() / 2 + second) * 4, 10s));
            std::vector<int16_t> audio = p.samples();
            expect_tone(audio, find_tone(audio, hertz, before), second / 2, hertz);
            ASSERT_TRUE(p.running());
        }
        quit_in_order(p);
        EXPECT_EQ(p.out, shown + texts::closing);
        s.stop_tone();
        s.ogg.reset();
    }
    stop_icecast(server);
}

// A source that restarts sends no burst: once the player is back on its mount, it is heard
// after the small start, not after a whole reserve (the reserve grows while it plays). The
// source stops long enough for the device to run dry.
TEST(reconnect, a_source_that_restarts_without_a_burst_is_heard_again_at_once) {
    icecast_server server;
    ASSERT_TRUE(start_icecast(server));
    station s(server, spare_no_burst_mount);
    s.start_tone(stream_codec::mp3, 440);
    ASSERT_TRUE(wait_mount(server, s.mount)) << server.log();
    run_options options;
    options.args = {server.url(s.mount)};
    options.input = input_kind::terminal;
    player p(options);
    ASSERT_TRUE(p.wait_raw_mode());
    ASSERT_TRUE(seconds_until_tone(p, 440, 0, clock_type::now(), 20s)) << p.errors();
    for (double hertz : {550.0, 660.0}) {
        SCOPED_TRACE(hertz);
        size_t before = p.samples().size() / 2;
        s.stop_tone();
        // Long enough for what the player held to be played out: the device has run dry.
        std::this_thread::sleep_for(2500ms);
        s.start_tone(stream_codec::mp3, hertz);
        ASSERT_TRUE(wait_mount(server, s.mount)) << server.log();
        auto returned = clock_type::now();
        // The reconnection's schedule decides when the player asks again; from then on, what
        // it holds before it plays decides.
        std::optional<clock_type::time_point> back = wait_player_listener(server, s.mount);
        ASSERT_TRUE(back) << p.errors() << server.log();
        std::optional<double> heard =
            seconds_until_tone(p, hertz, before, std::max(returned, *back), 20s);
        ASSERT_TRUE(heard) << p.errors() << server.log();
        printf("[ heard again ] %.2f s after the return and the reconnection\n", *heard);
        EXPECT_LE(*heard, 0.6);
        ASSERT_TRUE(p.wait_audio_bytes((p.samples().size() / 2 + second) * 4, 10s));
    }
    quit_in_order(p);
    s.stop_tone();
    stop_icecast(server);
}

} // namespace
