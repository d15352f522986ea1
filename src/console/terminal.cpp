#include "console/terminal.h"

#include "common/player_controls.h"

#include <mutex>
#include <termios.h>
#include <unistd.h>

namespace {

// Captured once by enable_raw_mode, before the keyboard thread exists.
termios saved_terminal_settings;

constexpr tcflag_t key_mode_off_flags = ECHO | ICANON;

// Whether keep_raw_mode still keeps the key mode. The lock keeps its look and change apart
// from restore_terminal, so that the key mode never comes back after the settings were put
// back (a failure exit restores them while the keyboard thread runs).
std::mutex key_mode_lock;
bool key_mode_kept = false;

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
    bool terminal = tcgetattr(STDIN_FILENO, &saved_terminal_settings) == 0;
    termios raw = saved_terminal_settings;
    raw.c_lflag &= ~key_mode_off_flags;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    std::lock_guard guard(key_mode_lock);
    key_mode_kept = terminal;
}

bool keep_raw_mode() {
    std::lock_guard guard(key_mode_lock);
    if (!key_mode_kept) {
        return false;
    }
    // A job in the background would be stopped for changing them (SIGTTOU); its turn comes
    // when it is brought to the foreground.
    if (tcgetpgrp(STDIN_FILENO) != getpgrp()) {
        return true;
    }
    termios now;
    if (tcgetattr(STDIN_FILENO, &now) == 0 && (now.c_lflag & key_mode_off_flags) != 0) {
        // Only echo and line mode go, as at the start; whatever else was changed stays.
        now.c_lflag &= ~key_mode_off_flags;
        tcsetattr(STDIN_FILENO, TCSANOW, &now);
    }
    return true;
}

void restore_terminal() {
    std::lock_guard guard(key_mode_lock);
    key_mode_kept = false;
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
