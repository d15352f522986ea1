// The terminal while the player runs: banner, raw key mode, volume bar and pause status.
#include "console/terminal.h"

#include "common/player_controls.h"

#include <termios.h>
#include <unistd.h>

namespace {

// Captured once by enable_raw_mode, before the keyboard thread exists.
termios saved_terminal_settings;

constexpr int volume_bar_width = 20;

} // namespace

const char banner_text[] = "====================================\n"
                           "          VELTRAMONDE\n"
                           "====================================\n"
                           "[P] Play/Pause   [+] Aumentar volume   [-] Diminuir volume   [Q] Sair\n"
                           "\n";

int volume_bar_cells(float volume) {
    // From the stored single-precision value: just below a tenth fills one cell fewer.
    return static_cast<int>(static_cast<double>(volume) / static_cast<double>(volume_max) *
                            volume_bar_width);
}

std::string format_volume_bar(float volume) {
    std::string bar = "\rVolume: [";
    int filled = volume_bar_cells(volume);
    for (int i = 0; i < volume_bar_width; i++) {
        bar += i < filled ? '#' : ' ';
    }
    char number[32];
    snprintf(number, sizeof number, "] %.1f  ", static_cast<double>(volume));
    return bar + number;
}

std::string format_player_state(bool paused) {
    return std::string("\nPlayer: ") + (paused ? "PAUSADO" : "TOCANDO") + "\n";
}

void print_banner() {
    fputs(banner_text, stdout);
    fflush(stdout);
}

void enable_raw_mode() {
    // Only echo and line mode go: signal keys, VMIN and VTIME stay as the user had them.
    tcgetattr(STDIN_FILENO, &saved_terminal_settings);
    termios raw = saved_terminal_settings;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
}

void restore_terminal() {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal_settings);
}

void draw_volume_bar(float volume, FILE* out) {
    fputs(format_volume_bar(volume).c_str(), out);
    fflush(out);
}

void print_player_state(bool paused, FILE* out) {
    fputs(format_player_state(paused).c_str(), out);
    fflush(out);
}
