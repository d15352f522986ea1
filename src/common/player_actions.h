// What the player does when asked, by a key or by the desktop bus: pause, volume and quit, each
// changing the controls and printing what the keys print.
#pragma once

#include <cstdio>

struct player_controls;

// `volume` limited to `volume_min`..`volume_max`, in single precision; NaN gives `volume_min`.
float limited_volume(double volume);

// One `volume_step` up from `volume`, limited.
float volume_step_up(float volume);

// One `volume_step` down from `volume`, limited.
float volume_step_down(float volume);

// Each action below runs on the keyboard thread, the one writer of `controls` but for the run
// sequence's `running`, and writes what it prints on `out`, flushed.

// Pauses when playing and resumes when paused; prints the new pause status line.
void toggle_pause(player_controls& controls, FILE* out);

// Pauses (`paused` true) or resumes; prints the status line only when that changes the pause.
void set_pause(player_controls& controls, bool paused, FILE* out);

// The volume one step up (`up`) or down; draws the bar, also when a limit kept the value.
void step_volume(player_controls& controls, bool up, FILE* out);

// The volume set to `wanted`, limited; draws the bar only when that changes the gain.
void set_volume(player_controls& controls, double wanted, FILE* out);

// Asks the run to end in order: the playback loop and the keyboard thread stop at their next
// look at `running`. Prints nothing.
void request_quit(player_controls& controls);
