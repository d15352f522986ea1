// The players as the comparison runs them: who is started how, where the sound goes, one run
// watched and measured, and runs taking turns between players.
#pragma once

#include "bench.h"

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace compare {

constexpr int loud = 256;                       // about -42 dBFS: above dither and codec noise
constexpr double byte_rate = output_rate * 4.0; // s16le stereo

// A player as the benchmark runs it: its command (the input is appended), its environment,
// how it is stopped and which exit codes an orderly stop gives.
struct contestant {
    std::vector<std::string> command;
    std::vector<std::string> env;
    bool quit_key = false; // "q" on standard input; else SIGTERM
    std::vector<int> good_codes = {0};
    bool takes_input = true;
};

// The contestant `name` ("veltramonde", "ffplay", "mpv", "floor-1024", "bare-mpv", ...) with
// the programs of `b`.
contestant contestant_named(const bench& b, const std::string& name);

// The program's path: as given when it holds a slash, else found on PATH.
std::string resolved(const std::string& program);

// Where a player's sound goes: SDL's disk driver, or the sound server that `env` leads to,
// whose sink's monitor parec records in fragments of `fragment_ms`.
struct output {
    std::vector<std::string> env;
    bool recorded = false;
    int fragment_ms = 10;
};

inline const output disk;
inline const std::vector<std::string> players = {"veltramonde", "ffplay", "mpv"};

// When the output file had grown to `size`.
struct growth {
    double at;
    size_t size;
};

// When `frame` of the output was heard: a disk-driver piece is written as it starts playing
// (the time it appeared plus the frame's place in it), a recorded piece appears once it has
// played (the time it appeared minus what follows); -1 when the file never got that far.
double heard_at(const std::vector<growth>& log, size_t frame, bool recorded);

// The output file as watched during a run: its growth, and the first loud frame.
struct audio_watch {
    std::string path;
    bool recorded = false;
    std::vector<growth> log;
    size_t scanned = 0;
    double first_sound = -1;
};

// Looks at the file of `w` again, times counted from `start`.
void poll_audio(audio_watch& w, steady::time_point start);

// What happened in one run, the process's figures from wait4.
struct run_result {
    std::string verdict = "no-run"; // "ok", or why the run does not count
    double wall = 0, cpu = 0, maxrss_mib = 0, nvcsw = 0;
    double first_sound = -1, heard = 0, longest_gap = 0, return_at = -1;
    int gaps = 0;
    int holes = -1; // with run_plan::holes_over: the tone's holes then (-1: not that long)
    double longest_hole = 0;
    // Each of those holes: when it began (s after the first sound) and how long it was (s).
    std::vector<std::pair<double, double>> hole_times;
    bool ok() const { return verdict == "ok"; }
};

// The moment of a run that a measure may act on: called at every poll.
struct run_moment {
    pid_t pid;
    double since_start;
    double since_sound; // -1 before the first sound
};

struct run_plan {
    double stop_after_sound = -1; // seconds of sound before the player is stopped
    double timeout = 40;          // from the start, sound or not
    double gap_ms = 10;           // a quiet run at least this long is a gap
    double return_after = 1;      // seconds of quiet after which sound is a return
    bool ends_itself = false;     // no sound expected; the player ends by itself
    bool may_end = false;         // it may end by itself once it has sounded
    bool terminal = false;        // standard input on a pseudo-terminal rather than a pipe
    std::string user;             // empty: the bench user; "-": the caller
    std::function<void(const run_moment&)> meanwhile;
    int network = -1;      // the player's network namespace, a descriptor; -1: the benchmark's
    double holes_over = 0; // with a tone: seconds from the first sound judged for holes
};

// A plan that stops the player `sound_s` seconds after its first sound, or `timeout_s` after
// its start; quiet runs of `gap_ms` or more count as gaps.
run_plan stop_after(double sound_s, double timeout_s, double gap_ms = 10);

// Runs `c` on `input` into `out` once, as `plan` says, and measures it.
run_result run_one(const bench& b, const contestant& c, const std::string& input,
                   const run_plan& plan, const output& out);

// Runs `body` for every player of `names` RUNS_`runs_key` times (else `otherwise`, else RUNS),
// the order turning each round, so that each ratio compares runs from the same minutes.
void alternate(const bench& b, const std::string& runs_key, const std::vector<std::string>& names,
               const std::function<void(const std::string&)>& body, int otherwise = 0);

// Runs each player of `names` on `input` as `plan` says and notes, for each pair of `keys`,
// the run's field as the measure named first ("bare-" taken off the player's name).
void simple_measure(bench& b, const std::string& measure, const std::string& runs_key,
                    const std::vector<std::string>& names, const std::string& input,
                    const run_plan& plan, const output& out,
                    const std::vector<std::pair<std::string, double run_result::*>>& keys);

} // namespace compare
