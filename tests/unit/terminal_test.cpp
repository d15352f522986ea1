// Banner, volume bar and pause status texts.
#include "common/player_actions.h"
#include "common/status_display.h"
#include "console/terminal.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Spells out the whole expected string, from the carriage return to the two trailing spaces.
// `cells` must stay within 0 to 20: a negative fill count would become a huge size and throw.
std::string bar(int cells, const char* number) {
    return "\rVolume: [" + std::string(cells, '#') + std::string(20 - cells, ' ') + "] " + number +
           "  ";
}

TEST(volume_bar, literal_values) {
    EXPECT_EQ(format_volume_bar(1.0f), bar(10, "1.0"));
    EXPECT_EQ(format_volume_bar(2.0f), bar(20, "2.0"));
    EXPECT_EQ(format_volume_bar(0.0f), bar(0, "0.0"));
}

TEST(volume_bar, stepping_down_from_one_stays_a_cell_below_the_number) {
    const char* numbers[] = {"0.9", "0.8", "0.7", "0.6", "0.5", "0.4", "0.3", "0.2", "0.1", "0.0"};
    float volume = 1.0f;
    for (int press = 1; press <= 10; press++) {
        SCOPED_TRACE(press);
        volume = volume_step_down(volume);
        // One cell fewer than the digits suggest: the first press shows 0.9 with 8 cells, the
        // ninth 0.1 with none. The tenth needs its own case, since 9 - 10 would ask for -1 cells.
        int cells = press == 10 ? 0 : 9 - press;
        EXPECT_EQ(format_volume_bar(volume), bar(cells, numbers[press - 1]));
    }
    // Compared exactly, because the text "0.0" would also hide a small float remainder.
    EXPECT_EQ(volume, 0.0f);
}

TEST(volume_bar, stepping_up_from_one_reaches_two_exactly) {
    const char* numbers[] = {"1.1", "1.2", "1.3", "1.4", "1.5", "1.6", "1.7", "1.8", "1.9", "2.0"};
    float volume = 1.0f;
    for (int press = 1; press <= 10; press++) {
        SCOPED_TRACE(press);
        volume = volume_step_up(volume);
        EXPECT_EQ(format_volume_bar(volume), bar(10 + press, numbers[press - 1]));
    }
    EXPECT_EQ(volume, 2.0f);
    // Stepping up, 1.9 fills 19 cells; stepping down it fills 18, so the digits alone don't fix
    // the bar.
    EXPECT_EQ(format_volume_bar(volume_step_down(2.0f)), bar(18, "1.9"));
}

TEST(player_state, status_lines) {
    EXPECT_EQ(format_player_state(true), "\nPlayer: PAUSADO\n");
    EXPECT_EQ(format_player_state(false), "\nPlayer: TOCANDO\n");
}

TEST(banner, exact_text) {
    EXPECT_STREQ(banner_text,
                 "====================================\n"
                 "          VELTRAMONDE\n"
                 "====================================\n"
                 "[P] Play/Pause   [+] Aumentar volume   [-] Diminuir volume   [Q] Sair\n\n");
}

} // namespace
