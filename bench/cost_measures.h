// What playing costs: CPU per second of audio and peak memory through the disk driver, where the
// player's wake-ups and CPU go (per thread, and perf), and the micro-benchmarks of the pure
// functions.
#pragma once

#include "bench.h"

#include <string>

namespace compare {

// "cpu": CPU per audio second heard over a 60 s MP3.
void measure_cpu(bench& b);

// "rss": peak RSS over 30 s of a 600 s MP3.
void measure_rss(bench& b);

// "profile": per-thread wake-ups and CPU, then perf, through the disk driver and PulseAudio.
void measure_profile(bench& b);

// "micro": the Google Benchmark program's figures (when one was given).
void measure_micro(bench& b);

// What the profile printed, or nothing.
std::string profile_section(const bench& b);

// The micro-benchmarks' figures, or nothing.
std::string micro_section(const bench& b);

} // namespace compare
