// Key presses as control changes and what they print.
#include "common/player_controls.h"
#include "console/keyboard.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Feeds `keys` to handle_key on a fresh record and returns what was printed.
std::string press(const std::string& keys, player_controls& state) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    for (char key : keys) {
        handle_key(key, state, out);
    }
    fclose(out);
    std::string printed(text, size);
    free(text);
    return printed;
}

TEST(handle_key, limits_and_aliases) {
    struct key_case {
        std::string keys;
        float volume;
    } cases[] = {
        {"-", volume_step_down(1.0f)}, {"_", volume_step_down(1.0f)},
        {"=", volume_step_up(1.0f)},   {"++++++++++", 2.0f},
        {"+++++++++++++", 2.0f},       {"----------", 0.0f},
        {"------------", 0.0f},        {"++++++++++-", volume_step_down(2.0f)},
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.keys);
        player_controls state;
        std::string printed = press(c.keys, state);
        EXPECT_EQ(state.volume.load(), c.volume);
        // One bar per press, even when the limit left the value as it was.
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\r'),
                  static_cast<long>(c.keys.size()));
        EXPECT_TRUE(state.running.load());
    }
}

TEST(handle_key, pause_toggles_and_quit_clears_running) {
    player_controls state;
    EXPECT_EQ(press("p", state), "\nPlayer: PAUSADO\n");
    EXPECT_TRUE(state.paused.load());
    EXPECT_EQ(press("P", state), "\nPlayer: TOCANDO\n");
    EXPECT_FALSE(state.paused.load());
    EXPECT_EQ(press("q", state), "");
    EXPECT_FALSE(state.running.load());
    player_controls upper;
    press("Q", upper);
    EXPECT_FALSE(upper.running.load());
}

TEST(handle_key, other_bytes_do_nothing) {
    player_controls state;
    std::string others = "aAzZ09 \n\x1b[A\x7f";
    others += static_cast<char>(0xab); // '+' | 0x80
    others += static_cast<char>(0xf1); // 'q' | 0x80
    EXPECT_EQ(press(others, state), "");
    EXPECT_EQ(state.volume.load(), 1.0f);
    EXPECT_FALSE(state.paused.load());
    EXPECT_TRUE(state.running.load());
}

} // namespace
