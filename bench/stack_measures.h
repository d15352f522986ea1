// The whole sound stack: the player plus every sound-server process, through PulseAudio and
// PipeWire with SDL_AUDIODRIVER unset as on a desktop, beside the other players and SDL alone;
// the graph's quantum; gaps beside busy processes through each server; and their tables.
#pragma once

#include "bench.h"

#include <string>

namespace compare {

// "stack_pulse": stack_pulse_file_*, stack_pulse_mp3_*.
void measure_stack_pulse(bench& b);

// "stack_pipewire": stack_pipewire_quantum(_high), stack_pipewire_file_*, stack_pipewire_mp3_*.
void measure_stack_pipewire(bench& b);

// "gaps_stack": gaps_stack_pulse, gaps_stack_pipewire (and the machine's own delays).
void measure_gaps_stack(bench& b);

// The PulseAudio stack table, or nothing when it was not measured.
std::string stack_pulse_table(const bench& b);

// The PipeWire stack table, or nothing.
std::string stack_pipewire_table(const bench& b);

// The gaps through both servers, or nothing.
std::string stack_gaps_table(const bench& b);

} // namespace compare
