// One comparison run's record: the programs compared, the environment's knobs, the work folder,
// the servers started on first use, and every figure measured so far.
#pragma once

#include "e2e/harness.h"
#include "e2e/icecast.h"
#include "e2e/sound_server.h"
#include "figures.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace compare {

using namespace e2e;
using steady = std::chrono::steady_clock;

// Set by SIGINT or SIGTERM (a signal handler can reach nothing else): the measure under way
// ends after its current run, no other starts, and the tables of what was measured are printed.
extern std::atomic<bool> cut_short;

// One row of a key-latency table: the seconds from each press found to its effect, of `asked`.
struct key_row {
    std::string input, key;
    std::vector<double> seconds;
    int asked = 0;
};

struct bench {
    std::string player, player_2048, player_before, sdl_floor, micro, user;
    std::string before_commit; // the commit that player_before was built from
    std::string only;          // ONLY: a comma list of measures; empty: all
    int runs = 5;              // RUNS
    temp_dir work;
    figure_book figures;
    std::map<std::string, std::vector<key_row>> keys; // key-latency tables by name
    std::string profile, micro_output;                // what perf and Google Benchmark printed
    std::unique_ptr<icecast_server> icecast;
    std::unique_ptr<sound_server> pulse;
    std::unique_ptr<pipewire_server> pipewire;
};

void say(const std::string& text);

double seconds_since(steady::time_point t);

// Whether ONLY names `measure` (or is empty).
bool wants(const bench& b, const std::string& measure);

// Whether `measure` is to run now.
bool due(const bench& b, const std::string& measure);

// Runs (or rounds, or presses) for `measure`: RUNS_`measure`, else `otherwise` when not 0, else
// RUNS.
int runs_for(const bench& b, const std::string& measure, int otherwise = 0);

} // namespace compare
