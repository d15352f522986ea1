// The volume bar and the pause status line, as the keys and the desktop bus both print them.
#pragma once

#include <cstdio>
#include <string>

// Number of filled cells of the 20-cell bar for `volume` (`volume_min` to `volume_max`).
int volume_bar_cells(float volume);

// The one-line bar for `volume`: a carriage return first, no line feed.
std::string format_volume_bar(float volume);

// The pause status line for the new value `paused`.
std::string format_player_state(bool paused);

// Redraws the volume bar for `volume` on `out` and flushes it.
void draw_volume_bar(float volume, FILE* out = stdout);

// Writes the pause status line for `paused` on `out` and flushes it.
void print_player_state(bool paused, FILE* out = stdout);
