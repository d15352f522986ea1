#include "console/terminal.h"

#include <cstdio>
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

} // namespace

const char banner_text[] = "====================================\n"
                           "          VELTRAMONDE\n"
                           "====================================\n"
                           "[P] Play/Pause   [+] Aumentar volume   [-] Diminuir volume   [Q] Sair\n"
                           "\n";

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
