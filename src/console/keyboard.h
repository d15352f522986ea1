// The keyboard thread: single key presses on standard input become control changes.
#pragma once

#include <cstdio>

struct player_controls;
struct pollfd;

// One `volume_step` up from `volume`, limited to `volume_max`.
float volume_step_up(float volume);

// One `volume_step` down from `volume`, limited to `volume_min`.
float volume_step_down(float volume);

// Acts on one key `byte`: changes `state` and writes the bar or status line on `out`.
void handle_key(char byte, player_controls& state, FILE* out);

// A second source of commands that the keyboard thread serves beside the keys, such as a
// desktop bus. Every function runs on the keyboard thread.
struct key_side_channel {
    // When the thread starts.
    void (*start)();
    // Puts at most `capacity` descriptors to wait on, besides standard input, into `fds` and
    // returns their number (0 while the channel is off); lowers `timeout_ms` (-1: none) to
    // when it has something due.
    int (*wait_on)(pollfd* fds, int capacity, int* timeout_ms);
    // After every wait and every key: the `count` descriptors as the wait returned them. It
    // takes a bounded share of the work that waits, so that the next key is read soon; what
    // is left makes the next wait return at once.
    void (*serve)(const pollfd* fds, int count);
    // Once `running` is false, before the thread returns.
    void (*stop)();
};

// Thread body: waits for a key on standard input (and for the side channel `argument`, a
// `key_side_channel*` or null), reads a byte, acts on it and sleeps 10 ms, while `running` is
// true.
void* keyboard_thread(void* argument);
