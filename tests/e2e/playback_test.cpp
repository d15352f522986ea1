// The player on the command line: usage, opening failures and what it plays.
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace e2e;

namespace {

TEST(command_line, no_argument_prints_usage_with_the_name_as_typed) {
    run_options options;
    options.argv0 = "./my-player";
    player p(options);
    EXPECT_EQ(p.wait_code(), 1);
    EXPECT_EQ(p.errors(), "Uso: ./my-player <URL da rádio> ou -a\n");
    EXPECT_EQ(p.out, "");
}

TEST(playback, mono_48k_tone_is_heard_on_both_channels_at_its_pitch) {
    temp_dir media;
    make_media("-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -ac 1",
               media.file("tone.mp3"));
    run_options options;
    options.args = {media.file("tone.mp3")};
    player p(options);
    ASSERT_TRUE(p.wait_audio_bytes(44100 * 4 * 3 / 2));
    p.kill_now(SIGTERM);
    EXPECT_EQ(p.wait_code(), -SIGTERM);
    std::vector<int16_t> audio = p.samples();
    size_t start = first_sound(audio);
    ASSERT_NE(start, std::string::npos);
    for (int channel : {0, 1}) {
        EXPECT_NEAR(frequency(audio, channel, start + 4410, 22050), 440.0, 2.0);
        EXPECT_GT(peak(audio, channel, start + 4410, 22050), 2000);
    }
}

} // namespace
