// The measures of steady playback (wake-ups and CPU once started) and of gaps beside busy
// processes, through the disk driver and through PulseAudio, and the PulseAudio table.
#pragma once

#include "bench.h"
#include "players.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace compare {

// Steady state: a short (`short_s`) and a long (`long_s`) run of `input` into `out` for every
// player of `names`, back to back; the difference drops start-up and stop out. Notes
// `what`_wake (voluntary context switches per second of the difference in wall time) and
// `what`_cpu (CPU per second of the difference in audio heard). With `servers`, their counts are
// taken around each run and added (`what`_swake, `what`_scpu are theirs alone). With
// `with_rss`, the long run also gives rss and whole_cpu.
void measure_steady(bench& b, const std::string& what, const std::string& runs_key,
                    const std::vector<std::string>& names, const std::string& input,
                    const output& out, double short_s, double long_s,
                    const std::vector<pid_t>& servers = {}, bool with_rss = false);

// Silent gaps (>= 10 ms) in 12 s of a steady tone into `out`, 8 busy processes beside; notes
// `what` and `what`_longest. With `floor`, each round also takes the machine's own wake-up
// delays over 12 s beside the same processes (`what`_late, `what`_latest).
void measure_gaps(bench& b, const std::string& what, const std::string& runs_key,
                  const std::vector<std::string>& names, const output& out, int otherwise_runs = 0,
                  bool floor = false);

// "steady": steady_file_* (and rss, whole_cpu) and steady_mp3_*, disk driver.
void measure_steady_disk(bench& b);

// "gaps": gaps, disk driver.
void measure_gaps_disk(bench& b);

// "steady_pulse": steady_pulse_*, PulseAudio, beside SDL alone.
void measure_steady_pulse(bench& b);

// "gaps_pulse": gaps_pulse, PulseAudio.
void measure_gaps_pulse(bench& b);

// The PulseAudio table, or nothing when neither PulseAudio measure ran.
std::string pulse_table(const bench& b);

} // namespace compare
