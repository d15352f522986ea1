// The keyboard thread: single key presses on standard input become control changes.
#pragma once

#include <cstdio>

struct player_controls;

// One volume step up from `volume`, limited to 2.0.
float volume_step_up(float volume);

// One volume step down from `volume`, limited to 0.0.
float volume_step_down(float volume);

// Acts on one key `byte`: changes `state` and writes the bar or status line on `out`.
void handle_key(char byte, player_controls& state, FILE* out);

// Thread body: reads a byte, acts on it, sleeps 10 ms, while `running` is true.
void* keyboard_thread(void* argument);
