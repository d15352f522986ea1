// Key presses as control changes and what they print.
#include "../e2e/key_sequences.h"
#include "captured_output.h"
#include "common/player_actions.h"
#include "common/player_controls.h"
#include "console/keyboard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// Feeds `keys` to handle_key on `state` and returns what was printed.
std::string press(const std::string& keys, player_controls& state) {
    return printed_by([&](FILE* out) {
        for (char key : keys) {
            handle_key(key, state, out);
        }
    });
}

// Expected volumes come from the same step functions, so the exact float comparison holds. Ten
// steps lead from 1.0 to either limit, 2.0 or 0.0, and further presses stay there. "++++++++++-"
// shows that one step down from the limit takes effect at once.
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
        // Fresh controls for each case, since every expected volume is counted from the starting
        // 1.0.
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
    // New controls are needed here because "q" has already cleared running in the first ones.
    player_controls upper;
    press("Q", upper);
    EXPECT_FALSE(upper.running.load());
}

// The bytes go straight to handle_key, without the decoder. The two high bytes differ from '+' and
// 'q' only in the top bit, so they would act as keys if that bit were dropped.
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

// The bytes of `bursts` that act as keys, each burst arriving in one piece with nothing after
// it until the next.
std::string acting(const std::vector<std::string>& bursts) {
    // One decoder serves all the bursts, so any state that one burst leaves behind shows up in the
    // next.
    key_decoder decoder;
    std::string keys;
    for (const std::string& burst : bursts) {
        for (char byte : burst) {
            if (take_key_byte(decoder, static_cast<unsigned char>(byte))) {
                keys += byte;
            }
        }
        // Tells the decoder that nothing more came, which drops an unfinished sequence. Without
        // it, the "p" sent after a cut-short ESC "[1;5" would count as that sequence's final byte
        // and be swallowed.
        end_key_burst(decoder);
    }
    return keys;
}

// The sequence alone must yield no key. The other checks put keys right behind it, a key in the
// next burst, and the same sequence twice in a row, which shows that the decoder is ready for a
// new ESC as soon as one sequence ends.
TEST(key_decoder, every_terminal_sequence_is_taken_whole_and_the_keys_after_it_act) {
    for (const e2e::key_sequence& sequence : e2e::terminal_key_sequences()) {
        SCOPED_TRACE(sequence.name);
        EXPECT_EQ(acting({sequence.bytes}), "");
        // Keys that come with the sequence, or after it, act in order.
        EXPECT_EQ(acting({sequence.bytes + "+p-q"}), "+p-q");
        EXPECT_EQ(acting({sequence.bytes, "q"}), "q");
        EXPECT_EQ(acting({sequence.bytes + sequence.bytes + "p"}), "p");
    }
}

// ESC takes the byte after it in the same burst, so ESC with "q" does not quit, while "q" in a
// later burst does. A control or high byte breaks off a sequence and is itself dropped, but the
// "+" behind it acts. Outside a sequence the decoder passes even bytes that are no key, as the
// last case shows; ignoring those is left to handle_key.
TEST(key_decoder, escape_alone_or_cut_short_ends_with_its_burst) {
    const std::string esc = "\x1b";
    struct burst_case {
        const char* name;
        std::vector<std::string> bursts;
        std::string keys;
    } cases[] = {
        {"lone ESC, then q", {esc, "q"}, "q"},
        {"two lone ESCs, then p", {esc, esc, "p"}, "p"},
        {"ESC with q is Alt-q", {esc + "q"}, ""},
        {"ESC ESC with q", {esc + esc + "q", "p"}, "p"},
        {"Alt-[ then q", {esc + "[", "q"}, "q"},
        {"Alt-O then q", {esc + "O", "q"}, "q"},
        {"a sequence cut short", {esc + "[1;5", "p"}, "p"},
        {"a CSI ending in M, then keys", {esc + "[M+p"}, "+p"},
        {"ESC within a sequence starts another", {esc + "[1" + esc + "OP+"}, "+"},
        {"a control byte ends a sequence", {esc + "[1\n+"}, "+"},
        {"a high byte ends a sequence", {esc + "[1\xf0+"}, "+"},
        {"plain keys around", {"+" + esc + "[A" + "p", "-"}, "+p-"},
        {"bytes that are no key", {"aZ09 \x7f\xf1"}, "aZ09 \x7f\xf1"},
    };
    for (const burst_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(acting(c.bursts), c.keys);
    }
}

} // namespace
