// The player on a PipeWire desktop's sound stack (pipewire, WirePlumber, pipewire-pulse), with
// SDL_AUDIODRIVER unset as there: what the null sink plays, the period the graph runs at, and
// the cases where the player must not take SDL's pipewire backend.
#include "sound_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

using namespace e2e;

namespace {

using namespace e2e::texts;
using steady = std::chrono::steady_clock;

// `server`'s client environment with PULSE_SERVER leading to `pulse` instead.
std::vector<std::string> beside_pulseaudio(const pipewire_server& server,
                                           const sound_server& pulse) {
    std::vector<std::string> env;
    for (const std::string& entry : server.client_env()) {
        if (!entry.starts_with("PULSE_SERVER=")) {
            env.push_back(entry);
        }
    }
    for (const std::string& entry : pulse.client_env()) {
        if (entry.starts_with("PULSE_SERVER=")) {
            env.push_back(entry);
        }
    }
    return env;
}

// A desktop's default quantum is 1024 frames; a player that asks PipeWire for a shorter period
// makes the whole graph, the sound card's driver and every other stream, cycle that fast.
TEST(pipewire, a_tone_is_heard_paused_resumed_and_quit_with_the_graph_at_its_default_period) {
    pipewire_server* server = shared_pipewire_server();
    ASSERT_NE(server, nullptr);
    temp_dir dir;
    monitor_recording recording;
    ASSERT_TRUE(start_recording(*server, dir.file("monitor.raw"), recording));
    play_pause_resume_quit(server->client_env(), recording, server->log(), [&] {
        std::vector<unsigned> quanta = graph_quanta(*server);
        ASSERT_FALSE(quanta.empty()) << "pw-profiler logged no cycle";
        EXPECT_GE(*std::min_element(quanta.begin(), quanta.end()), 1024u);
    });
}

// A driver named by the user, even an empty name, is SDL's choice: its own order, which takes
// the PulseAudio protocol first. Unset, the player's stream is a PipeWire client of its own.
TEST(pipewire, a_driver_variable_set_even_empty_leaves_the_choice_to_sdl) {
    pipewire_server* server = shared_pipewire_server();
    ASSERT_NE(server, nullptr);
    temp_dir media;
    make_media("-f lavfi -i sine=frequency=440:duration=30", media.file("tone.mp3"));
    const struct {
        const char* name;
        std::optional<std::string> driver;
        bool through_pulse;
    } cases[] = {
        {"unset", std::nullopt, false},
        {"empty", "", true},
        {"pulseaudio", "pulseaudio", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        monitor_recording recording;
        ASSERT_TRUE(start_recording(*server, media.file("monitor.raw"), recording));
        run_options options;
        options.args = {media.file("tone.mp3")};
        options.disk_audio = false;
        options.env = server->client_env();
        if (c.driver) {
            options.env.push_back("SDL_AUDIODRIVER=" + *c.driver);
        }
        player p(options);
        ASSERT_NE(wait_tone(p, recording, 0, 0.5), std::string::npos) << "stderr: " << p.err;
        // pw-dump lists what it has heard of when it is done: a stream may be missed once.
        std::vector<bool> streams;
        wait_for(
            p, [&] { return !(streams = playback_streams_through_pulse(*server)).empty(); }, 3s);
        EXPECT_EQ(streams, std::vector<bool>{c.through_pulse});
        quit_in_order(p);
        stop_recording(recording);
    }
}

// A user's clock.force-quantum makes the graph cycle in more frames than the player's device
// buffer holds: a stream that hands over one buffer per cycle would play slowly, in pieces.
TEST(pipewire, a_forced_quantum_of_2048_frames_still_plays_the_tone_in_real_time_without_gaps) {
    pipewire_server* server = shared_pipewire_server();
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(force_quantum(*server, 2048));
    struct unforce {
        pipewire_server* server;
        ~unforce() { force_quantum(*server, 0); }
    } restore{server};
    temp_dir media;
    make_media("-f lavfi -i sine=frequency=440:duration=3", media.file("tone.mp3"));
    monitor_recording recording;
    ASSERT_TRUE(start_recording(*server, media.file("monitor.raw"), recording));

    run_options options;
    options.args = {media.file("tone.mp3")};
    options.disk_audio = false;
    options.env = server->client_env();
    player p(options);
    size_t heard = wait_tone(p, recording, 0, 0.5);
    ASSERT_NE(heard, std::string::npos) << "stderr: " << p.err << "\nserver:\n" << server->log();
    std::vector<unsigned> quanta = graph_quanta(*server);
    ASSERT_FALSE(quanta.empty());
    EXPECT_EQ(*std::min_element(quanta.begin(), quanta.end()), 2048u) << "the force did not hold";
    // The recorder writes as the sink plays, so the tone's recorded length is the time it took;
    // a second after its end the player is still there, playing the end of the input's silence.
    ASSERT_TRUE(wait_for(
        p, [&] { return recorded_frames(recording) >= heard + 4 * output_rate; }, 10s));
    quit_in_order(p);
    stop_recording(recording);
    EXPECT_EQ(p.out, banner + closing);
    EXPECT_EQ(p.err, "");

    std::vector<int16_t> audio = recorded_samples(recording);
    expect_tone(audio, heard + output_rate, output_rate / 2, 440);
    size_t end = first_silence(audio, heard, output_rate / 100);
    ASSERT_NE(end, std::string::npos) << "the tone never ended";
    EXPECT_NEAR(static_cast<double>(end - heard) / output_rate, 3.0, 0.15)
        << "the tone played for another length than its own (or with a gap of 10 ms or more)";
    EXPECT_EQ(first_sound(audio, 200, end), std::string::npos) << "sound again after the end";
}

// PipeWire runs on a PulseAudio desktop for screen sharing, with no audio sink: SDL's pipewire
// backend has nothing to play into there, and the player must play through PulseAudio.
TEST(pipewire, without_an_audio_sink_the_player_plays_through_pulseaudio_beside_it) {
    pipewire_server no_sink;
    ASSERT_TRUE(start_pipewire_server(no_sink, false));
    sound_server* pulse = shared_sound_server();
    ASSERT_NE(pulse, nullptr);
    temp_dir media;
    make_media("-f lavfi -i sine=frequency=440:duration=30", media.file("tone.mp3"));
    monitor_recording recording;
    ASSERT_TRUE(start_recording(*pulse, media.file("monitor.raw"), recording));

    run_options options;
    options.args = {media.file("tone.mp3")};
    options.input = input_kind::terminal;
    options.disk_audio = false;
    options.env = beside_pulseaudio(no_sink, *pulse);
    auto started = steady::now();
    player p(options);
    size_t heard = wait_tone(p, recording, 0, 0.5, 5s);
    ASSERT_NE(heard, std::string::npos)
        << "no tone through PulseAudio within 5 s; stderr: " << p.err << "\nPipeWire:\n"
        << no_sink.log() << "\nPulseAudio:\n"
        << pulse->log();
    EXPECT_LE(steady::now() - started, 5s);
    ASSERT_TRUE(p.wait_raw_mode());
    quit_in_order(p);
    stop_recording(recording);
    stop_pipewire_server(no_sink);
    EXPECT_EQ(p.out, banner + closing);
    EXPECT_EQ(p.err, "");
    expect_tone(recorded_samples(recording), heard, output_rate / 2, 440);
}

} // namespace
