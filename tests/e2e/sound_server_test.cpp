// The player through a real PulseAudio server, as on a desktop: what its null sink plays.
#include "sound_server.h"

#include <gtest/gtest.h>

#include <functional>

using namespace e2e;

namespace {

using namespace e2e::texts;

// With the device buffer of 1024 frames, a sound server on a busy machine now and then plays a
// few milliseconds of silence in between; a player that stops feeding it leaves far longer.
constexpr size_t longest_gap = output_rate / 4;
// A key acts once the audio queued before it has played: about 0.2 s and the server's buffers.
constexpr size_t longest_key_delay = output_rate;

// First frame from `from` on that starts `frames` frames in a row with no value above
// `threshold` on either channel, or npos.
size_t first_silence(const std::vector<int16_t>& samples, size_t from, size_t frames,
                     int threshold = 200) {
    size_t quiet = 0;
    for (size_t f = from; f < frame_count(samples); f++) {
        bool silent =
            std::abs(samples[2 * f]) <= threshold && std::abs(samples[2 * f + 1]) <= threshold;
        quiet = silent ? quiet + 1 : 0;
        if (quiet == frames) {
            return f + 1 - frames;
        }
    }
    return std::string::npos;
}

// Polls `done` until it holds or `timeout` passes, reading the player's output meanwhile.
bool wait_for(player& p, const std::function<bool()>& done, duration timeout = 15s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        p.pump(50ms);
    }
    return true;
}

// Waits until the recording holds a 440 Hz tone from `from` on and `seconds` of audio after
// its start; returns the frame where it starts, or npos.
size_t wait_tone(player& p, const monitor_recording& recording, size_t from, double seconds) {
    size_t start = std::string::npos;
    wait_for(p, [&] {
        std::vector<int16_t> audio = recorded_samples(recording);
        start = find_tone(audio, 440, from);
        if (start != std::string::npos) {
            // The window that holds the tone may begin in the silence before it.
            start = first_sound(audio, 200, start);
        }
        return start != std::string::npos &&
               frame_count(audio) >= start + static_cast<size_t>(seconds * output_rate);
    });
    return start;
}

void expect_tone_on_both_channels(const std::vector<int16_t>& audio, size_t from) {
    for (int channel : {0, 1}) {
        SCOPED_TRACE("channel " + std::to_string(channel));
        EXPECT_NEAR(frequency(audio, channel, from, output_rate / 2), 440.0, 2.0);
        EXPECT_GT(peak(audio, channel, from, output_rate / 2), 2000);
    }
}

TEST(sound_server, a_tone_is_heard_paused_resumed_and_quit_through_pulseaudio) {
    sound_server* server = shared_sound_server();
    ASSERT_NE(server, nullptr);
    temp_dir media;
    make_media("-f lavfi -i sine=frequency=440:duration=30", media.file("tone.mp3"));
    monitor_recording recording;
    ASSERT_TRUE(start_recording(*server, media.file("monitor.raw"), recording));

    run_options options;
    options.args = {media.file("tone.mp3")};
    options.input = input_kind::terminal;
    options.disk_audio = false;
    options.env = server->client_env();
    player p(options);
    ASSERT_TRUE(p.wait_raw_mode());
    size_t heard = wait_tone(p, recording, 0, 1.0);
    ASSERT_NE(heard, std::string::npos) << "stderr: " << p.err << "\nserver:\n" << server->log();

    // Frames recorded when each key is typed: the sink has played up to there.
    size_t pause_at = recorded_frames(recording);
    p.send("p");
    ASSERT_TRUE(p.wait_stdout(paused_line));
    ASSERT_TRUE(
        wait_for(p, [&] { return recorded_frames(recording) >= pause_at + 3 * output_rate / 2; }));
    size_t resume_at = recorded_frames(recording);
    p.send("p");
    ASSERT_TRUE(p.wait_stdout(playing_line));
    size_t resumed = wait_tone(p, recording, resume_at, 1.0);
    ASSERT_NE(resumed, std::string::npos) << "no tone after the second p";

    size_t quit_at = recorded_frames(recording);
    p.send("q");
    EXPECT_EQ(p.wait_code(), 0);
    stop_recording(recording);
    EXPECT_EQ(p.out, banner + paused_line + playing_line + closing);
    EXPECT_EQ(p.err, "");

    std::vector<int16_t> audio = recorded_samples(recording);
    {
        SCOPED_TRACE("before the pause");
        expect_tone_on_both_channels(audio, heard);
        EXPECT_GE(first_silence(audio, heard, longest_gap), pause_at) << "a gap while playing";
    }
    {
        SCOPED_TRACE("paused");
        size_t silent_from = first_silence(audio, pause_at, longest_gap);
        ASSERT_NE(silent_from, std::string::npos) << "never silent after the first p";
        EXPECT_LT(silent_from - pause_at, longest_key_delay);
        EXPECT_GE(first_sound(audio, 200, silent_from), resume_at) << "sound while paused";
    }
    {
        SCOPED_TRACE("after the second p");
        EXPECT_LT(resumed - resume_at, longest_key_delay);
        expect_tone_on_both_channels(audio, resumed);
        EXPECT_GE(first_silence(audio, resumed, longest_gap), quit_at) << "a gap after resuming";
    }
}

} // namespace
