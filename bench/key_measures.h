// Key-to-ear latency: the time from a key to its first effect in what is played, for the player
// (and for mpv) through the disk driver, PulseAudio and PipeWire, and the tables of it.
#pragma once

#include "bench.h"

#include <string>

namespace compare {

// "keys": the player and mpv, disk driver (the tables keys and keys_mpv).
void measure_keys(bench& b);

// "keys_pulse": the player, its 2048-frame build and mpv, PulseAudio (keys_pulse,
// keys_pulse_2048, keys_pulse_mpv).
void measure_keys_pulse(bench& b);

// "keys_stack": the player with SDL_AUDIODRIVER unset through PulseAudio and through PipeWire
// (keys_stack_pulse, keys_stack_pipewire).
void measure_keys_stack(bench& b);

// The key table `name` with its title, and its verdict where it has a target; nothing when it
// was not measured.
std::string key_section(const bench& b, const std::string& name);

} // namespace compare
