// The keyboard thread: single key presses on standard input become control changes.
#include "console/keyboard.h"

#include "common/player_controls.h"
#include "console/terminal.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace {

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

void* keyboard_thread(void* argument) {
    const auto* side = static_cast<const key_side_channel*>(argument);
    if (side) {
        side->start();
    }
    constexpr int side_capacity = 4;
    while (controls.running.load(std::memory_order_relaxed)) {
        pollfd fds[1 + side_capacity] = {{STDIN_FILENO, POLLIN, 0}};
        int timeout_ms = -1;
        int side_count = side ? side->wait_on(fds + 1, side_capacity, &timeout_ms) : 0;
        int ready = poll(fds, static_cast<nfds_t>(1 + side_count), timeout_ms);
        if (ready < 0 && errno != EINTR) {
            // Nothing to wait on that works: fall back to the plain read's pace.
            fds[0].revents = POLLIN;
        }
        bool key_due = fds[0].revents != 0;
        if (key_due) {
            char byte;
            // End of input and read errors are ignored: the next pass reads again.
            if (read(STDIN_FILENO, &byte, 1) == 1) {
                handle_key(byte, controls, stdout);
            }
        }
        if (side) {
            side->serve(fds + 1, side_count);
        }
        if (key_due) {
            usleep(pass_pause_us);
        }
    }
    if (side) {
        side->stop();
    }
    return nullptr;
}
