// The keyboard thread: single key presses on standard input become control changes.
#include "console/keyboard.h"

#include "common/player_controls.h"
#include "console/terminal.h"

#include <unistd.h>

namespace {

constexpr float volume_step = 0.1f;
constexpr float volume_max = 2.0f;
constexpr float volume_min = 0.0f;
constexpr useconds_t pass_pause_us = 10000;

} // namespace

float volume_step_up(float volume) {
    float next = volume + volume_step;
    return next > volume_max ? volume_max : next;
}

float volume_step_down(float volume) {
    float next = volume - volume_step;
    return next < volume_min ? volume_min : next;
}

void handle_key(char byte, player_controls& state, FILE* out) {
    // Compared as signed characters, so bytes from 128 up match nothing.
    switch (static_cast<signed char>(byte)) {
    case '+':
    case '=': {
        float volume = volume_step_up(state.volume.load(std::memory_order_relaxed));
        state.volume.store(volume, std::memory_order_relaxed);
        draw_volume_bar(volume, out);
        break;
    }
    case '-':
    case '_': {
        float volume = volume_step_down(state.volume.load(std::memory_order_relaxed));
        state.volume.store(volume, std::memory_order_relaxed);
        draw_volume_bar(volume, out);
        break;
    }
    case 'p':
    case 'P': {
        bool paused = !state.paused.load(std::memory_order_relaxed);
        state.paused.store(paused, std::memory_order_relaxed);
        print_player_state(paused, out);
        break;
    }
    case 'q':
    case 'Q':
        state.running.store(false, std::memory_order_relaxed);
        break;
    default:
        break;
    }
}

void* keyboard_thread(void*) {
    while (controls.running.load(std::memory_order_relaxed)) {
        char byte;
        // End of input and read errors are ignored: the next pass reads again.
        if (read(STDIN_FILENO, &byte, 1) == 1) {
            handle_key(byte, controls, stdout);
        }
        usleep(pass_pause_us);
    }
    return nullptr;
}
