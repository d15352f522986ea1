// What the desktop bus costs: start-up, private memory and steady wake-ups of the player with
// and without a session bus, runs alternating, side by side in one table.
//
//   MPRIS_COST_ROUNDS=N mpris_cost      (5 rounds by default)
//
// Each round plays a local MP3 through SDL's disk driver with standard input on a
// pseudo-terminal, once with the harness's bus that does not exist and once on a private
// `dbus-daemon --session`. Start-up is the time from the start to the first sound written by
// the disk driver; private memory is Private_Clean + Private_Dirty of /proc/PID/smaps_rollup
// after 3 s of playback; wake-ups are the voluntary context switches of every thread over the
// next 5 s, per second.
#include "harness.h"
#include "icecast.h"
#include "session_bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <vector>

using namespace e2e;

namespace {

struct figures {
    double startup_s = -1;
    double private_kib = -1;
    double wakeups_per_s = -1;
};

// The value of the field `name` (in kB) of /proc/PID/`file`, summed over every line of it.
double proc_kib(pid_t pid, const std::string& file, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string key;
    double total = 0, value;
    while (in >> key) {
        if (key == name + ":" && in >> value) {
            total += value;
        }
        in.ignore(1 << 20, '\n');
    }
    return total;
}

// Voluntary context switches of every thread of `pid` so far.
long voluntary_switches(pid_t pid) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    long total = 0;
    DIR* dir = opendir(tasks.c_str());
    if (!dir) {
        return -1;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("voluntary_ctxt_switches:")) {
                total += std::stol(line.substr(line.find(':') + 1));
            }
        }
    }
    closedir(dir);
    return total;
}

figures measure(const std::string& file, const session_bus* bus) {
    figures result;
    run_options options;
    options.args = {file};
    options.input = input_kind::terminal;
    if (bus) {
        options.env = {bus->env()};
    }
    auto started = std::chrono::steady_clock::now();
    player p(options);
    if (auto startup = time_to_sound(p, started)) {
        result.startup_s = startup->count();
    }
    std::this_thread::sleep_for(3s);
    result.private_kib = proc_kib(p.pid, "smaps_rollup", "Private_Clean") +
                         proc_kib(p.pid, "smaps_rollup", "Private_Dirty");
    long before = voluntary_switches(p.pid);
    std::this_thread::sleep_for(5s);
    result.wakeups_per_s = static_cast<double>(voluntary_switches(p.pid) - before) / 5.0;
    p.send("q");
    p.wait_code();
    return result;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// "median (min-max)".
std::string spread(const std::vector<double>& values, const char* format) {
    char text[96];
    auto [low, high] = std::minmax_element(values.begin(), values.end());
    std::string f = std::string(format) + " (" + format + "-" + format + ")";
    snprintf(text, sizeof text, f.c_str(), median(values), *low, *high);
    return text;
}

TEST(mpris_cost, with_and_without_a_session_bus) {
    int rounds = 5;
    if (const char* given = getenv("MPRIS_COST_ROUNDS")) {
        rounds = std::max(1, atoi(given));
    }
    temp_dir dir;
    std::string file = dir.file("tone.mp3");
    make_media("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=60 -ac 2", file);
    session_bus* bus = shared_session_bus();
    ASSERT_TRUE(bus);
    std::vector<double> startup[2], memory[2], wakeups[2];
    for (int round = 0; round < rounds; round++) {
        // Alternating, so that a slow phase of the machine hits both sides alike.
        for (int with_bus : {round % 2, 1 - round % 2}) {
            figures f = measure(file, with_bus ? bus : nullptr);
            startup[with_bus].push_back(f.startup_s);
            memory[with_bus].push_back(f.private_kib);
            wakeups[with_bus].push_back(f.wakeups_per_s);
        }
    }
    printf("\n%d rounds, median (min-max)\n", rounds);
    printf("%-22s %-28s %-28s %s\n", "", "no bus", "session bus", "difference of medians");
    printf("%-22s %-28s %-28s %+.3f s\n", "start-up (s)", spread(startup[0], "%.3f").c_str(),
           spread(startup[1], "%.3f").c_str(), median(startup[1]) - median(startup[0]));
    printf("%-22s %-28s %-28s %+.0f KiB\n", "private memory (KiB)",
           spread(memory[0], "%.0f").c_str(), spread(memory[1], "%.0f").c_str(),
           median(memory[1]) - median(memory[0]));
    double wake_change = (median(wakeups[1]) - median(wakeups[0])) / median(wakeups[0]) * 100;
    printf("%-22s %-28s %-28s %+.1f %%\n", "wake-ups per second",
           spread(wakeups[0], "%.1f").c_str(), spread(wakeups[1], "%.1f").c_str(), wake_change);
}

} // namespace
