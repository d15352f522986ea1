// Live radio: a real Icecast server's mounts played through the disk driver and the terminal
// (with the time each takes to be heard), a chained Ogg stream across its join, a source that goes
// away, the keys on a live stream, and a server that stalls with the connection open.
#include "harness.h"
#include "icecast.h"

#include <gtest/gtest.h>

using namespace e2e;

namespace {

constexpr size_t second = output_rate; // sample frames

TEST(live_radio, chained_ogg_keeps_its_pitch_across_the_join) {
    icecast_server* server = shared_icecast();
    ASSERT_TRUE(server);
    temp_dir media;
    make_chained_ogg(media.file("chained.ogg"), {{440, 3, 44100, 2, ""}, {880, 3, 22050, 1, ""}});
    put_source source;
    start_put_source(source, *server, chain_mount, media.file("chained.ogg"));
    ASSERT_TRUE(wait_mount(*server, chain_mount)) << source.error << server->log();

    player p(on_terminal(server->url(chain_mount)));
    ASSERT_TRUE(p.wait_raw_mode());
    // The join comes about 3 s into the stream; wait for a good second of the second part.
    size_t join = std::string::npos;
    auto deadline = std::chrono::steady_clock::now() + 25s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<int16_t> audio = p.samples();
        join = find_tone(audio, 880);
        if (join != std::string::npos && frame_count(audio) > join + second * 6 / 5) {
            break;
        }
        p.pump(100ms);
    }
    ASSERT_NE(join, std::string::npos) << source.error << p.errors();
    std::vector<int16_t> audio = p.samples();
    size_t first = find_tone(audio, 440);
    ASSERT_NE(first, std::string::npos);
    EXPECT_LT(first, join);
    expect_tone(audio, first, second / 2, 440);
    // Mono at half the rate: played with the first part's resampler it would be 1760 Hz on
    // one channel.
    expect_tone(audio, join + second / 10, second, 880);
    EXPECT_EQ(source.error, "");
    quit_in_order(p);
}

TEST(live_radio, a_source_that_stops_for_good_leaves_the_player_asking_again_idly_until_q) {
    icecast_server* server = shared_icecast();
    ASSERT_TRUE(server);
    start_tone_source(*server, spare_mount, stream_codec::mp3, 990);
    pid_t& source = server->sources.back();
    ASSERT_TRUE(wait_mount(*server, spare_mount)) << server->log();
    player p(on_terminal(server->url(spare_mount)));
    ASSERT_TRUE(p.wait_raw_mode());
    ASSERT_TRUE(wait_sound_for(p, 1.0)) << p.errors();

    stop_process(source);
    // The server drops its listeners with the source; what the player still holds plays out
    // into silence, and the player asks again on its schedule, getting 404 each time.
    bool silent = false;
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!silent && std::chrono::steady_clock::now() < deadline) {
        std::vector<int16_t> audio = p.samples();
        size_t frames = frame_count(audio);
        silent = frames > second && peak(audio, 0, frames - second / 2, second / 2) == 0 &&
                 peak(audio, 1, frames - second / 2, second / 2) == 0;
        p.pump(50ms);
    }
    ASSERT_TRUE(silent);
    ASSERT_TRUE(p.running());

    // Fault check: waiting between attempts must be idle, not a busy loop.
    double before = cpu_seconds(p.pid);
    auto from = std::chrono::steady_clock::now();
    p.pump(3s);
    double used = cpu_seconds(p.pid) - before;
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    EXPECT_LT(used / elapsed, 0.2) << used << " s of processor time in " << elapsed << " s";
    ASSERT_TRUE(p.running());
    quit_in_order(p);
}

TEST(live_radio, volume_and_pause_are_heard_within_0_45_s_of_audio_on_a_live_stream) {
    icecast_server* server = shared_icecast();
    ASSERT_TRUE(server);
    player p(on_terminal(server->url(mp3_mount)));
    ASSERT_TRUE(p.wait_raw_mode());
    ASSERT_TRUE(wait_sound_for(p, 1.0)) << p.errors();
    // The server's burst is seconds of audio at once, so the player always has more to read;
    // only the bound on the queue lets a key be heard at once. Each mark is taken once the
    // key has acted (its line is on the screen).
    expect_keys_act_within_bound(p, 440);
    quit_in_order(p);
}

TEST(live_radio, q_quits_while_a_stalled_server_holds_the_connection_open) {
    temp_dir media;
    make_media("-f lavfi -i sine=frequency=440:duration=3 -ac 2 -c:a libmp3lame -b:a 128k",
               media.file("three.mp3"));
    std::string audio_bytes = read_file(media.file("three.mp3"));
    http_server server([&](const http_request&, int socket) {
        if (!send_all(socket, "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n") ||
            !send_all(socket, audio_bytes)) {
            return;
        }
        // Silence without an end, as over a link that dropped.
        while (!server.stopping()) {
            std::this_thread::sleep_for(10ms);
        }
    });
    player p(on_terminal(server.url("/live")));
    ASSERT_TRUE(p.wait_raw_mode());
    ASSERT_TRUE(wait_sound_for(p, 2.5)) << p.errors();
    // Everything sent has been played: the player now waits in a read that nothing answers.
    size_t played = p.audio_bytes() / 4;
    ASSERT_TRUE(wait_frames(p, played + second * 3 / 2));
    ASSERT_EQ(peak(p.samples(), 0, played + second, second / 2), 0);

    SCOPED_TRACE("the player must not hang in its read after q");
    quit_in_order(p, 5s);
    server.stop();
}

// Last, so that the shared server's burst is full by now: the time to sound is printed for the
// record, not judged.
TEST(live_radio, each_mount_opens_and_plays_its_tone_on_both_channels) {
    icecast_server* server = shared_icecast();
    ASSERT_TRUE(server);
    // A full 64 KiB burst is four seconds of a 128 kbit/s stream.
    std::this_thread::sleep_until(server->fed_since + 5s);
    for (const shared_mount& mount : shared_mounts()) {
        SCOPED_TRACE(mount.path);
        auto started = std::chrono::steady_clock::now();
        player p(on_terminal(server->url(mount.path)));
        print_time_to_sound(std::string("icecast: ") + mount.path, time_to_sound(p, started));
        ASSERT_TRUE(p.wait_raw_mode());
        ASSERT_TRUE(wait_sound_for(p, 1.5, 20s)) << p.errors() << server->log();
        std::vector<int16_t> audio = p.samples();
        expect_tone(audio, first_sound(audio) + second / 5, second, mount.hertz);
        size_t at = find_tone(audio, mount.hertz);
        ASSERT_NE(at, std::string::npos);
        ASSERT_TRUE(wait_frames(p, at + second * 3 / 5));
        expect_tone(p.samples(), at, second / 2, mount.hertz);
        quit_in_order(p);
    }
}

} // namespace
