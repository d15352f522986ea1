// The comparison benchmark: plays the same inputs with veltramonde, ffplay and mpv on the
// end-to-end tests' own servers (Icecast, PulseAudio, PipeWire, HTTP, TLS, the session bus),
// impaired network link and audio analysis, the players taking turns run by run as an
// unprivileged user, and prints Markdown tables of medians and ranges.
//
//   compare --player PATH --sdl-floor PATH [--player-2048 PATH] [--player-before PATH]
//           [--before COMMIT] [--micro PATH]
//
// Environment: RUNS (runs per player and measure, 5), RUNS_<measure> for one measure, ONLY (a
// comma list of the measures below, all by default), BENCH_USER (veltramonde-bench), KEEP=1
// (keep the work folder).
#include "bench.h"
#include "bus_https_measures.h"
#include "cost_measures.h"
#include "key_measures.h"
#include "link_measures.h"
#include "servers.h"
#include "stack_measures.h"
#include "start_measures.h"
#include "steady_measures.h"
#include "tables.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

using namespace compare;

namespace {

// Every measure by the name ONLY takes, in the order they run.
struct measure {
    const char* name;
    void (*run)(bench&);
};
const measure measures[] = {
    {"cpu", measure_cpu},
    {"rss", measure_rss},
    {"start", measure_start},
    {"steady", measure_steady_disk},
    {"recovery", measure_recovery},
    {"gaps", measure_gaps_disk},
    {"paced", measure_paced},
    {"keys", measure_keys},
    {"steady_pulse", measure_steady_pulse},
    {"gaps_pulse", measure_gaps_pulse},
    {"keys_pulse", measure_keys_pulse},
    {"keys_stack", measure_keys_stack},
    {"gaps_stack", measure_gaps_stack},
    {"stack_pulse", measure_stack_pulse},
    {"stack_pipewire", measure_stack_pipewire},
    {"profile", measure_profile},
    {"bus", measure_bus},
    {"https", measure_https},
    {"link", measure_link},
    {"link_outages", measure_link_outages},
    {"link_growth", measure_link_growth},
    {"link_hls", measure_link_hls},
    {"micro", measure_micro},
};

// The first line of what `command` prints.
std::string first_line(const std::string& command) {
    std::string text = shell_output(command);
    return text.substr(0, text.find('\n'));
}

} // namespace

int main(int argc, char** argv) {
    bench b;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i], value = argv[i + 1];
        std::string* field = name == "--player"          ? &b.player
                             : name == "--player-2048"   ? &b.player_2048
                             : name == "--player-before" ? &b.player_before
                             : name == "--before"        ? &b.before_commit
                             : name == "--sdl-floor"     ? &b.sdl_floor
                             : name == "--micro"         ? &b.micro
                                                         : nullptr;
        if (!field) {
            fprintf(stderr,
                    "usage: %s --player PATH --sdl-floor PATH [--player-2048 PATH] "
                    "[--player-before PATH --before COMMIT] [--micro PATH]\n",
                    argv[0]);
            return 2;
        }
        // The players start in folders of their own.
        char* absolute = realpath(value.c_str(), nullptr);
        *field = absolute ? absolute : value;
        free(absolute);
    }
    if (b.player.empty()) {
        fprintf(stderr, "%s: --player is needed\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    struct sigaction stop {};
    stop.sa_handler = [](int) { cut_short = true; };
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    b.runs = getenv("RUNS") ? std::max(1, atoi(getenv("RUNS"))) : 5;
    b.only = getenv("ONLY") ? getenv("ONLY") : "";
    // As root, SDL's audio thread would get a raised priority that a desktop user's does not.
    b.user =
        getuid() == 0 ? (getenv("BENCH_USER") ? getenv("BENCH_USER") : "veltramonde-bench") : "";
    chmod(b.work.path.c_str(), 0755);
    std::string load_before = first_line("cut -d' ' -f1-3 /proc/loadavg");
    time_t now = time(nullptr);
    char started_at[64];
    strftime(started_at, sizeof started_at, "%Y-%m-%d %H:%M UTC", gmtime(&now));
    auto start = steady::now();

    for (const measure& m : measures) {
        if (due(b, m.name)) {
            m.run(b);
        }
    }
    stop_servers(b);

    std::string runs_text = "RUNS=" + std::to_string(b.runs);
    for (char** e = environ; *e; e++) {
        if (std::string_view(*e).starts_with("RUNS_")) {
            runs_text += " " + std::string(*e);
        }
    }
    std::string load_after = first_line("cut -d' ' -f1-3 /proc/loadavg");
    std::string cpu =
        first_line("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'");
    std::string kernel = first_line("uname -r");
    printf("\nMachine: %ld cores, %s, Linux %s; load average %s at the start, %s at the end; %s, "
           "about %d min; %s; players run as %s, alternating.\n",
           sysconf(_SC_NPROCESSORS_ONLN), cpu.c_str(), kernel.c_str(), load_before.c_str(),
           load_after.c_str(), started_at, static_cast<int>(seconds_since(start) / 60 + 0.5),
           runs_text.c_str(), b.user.empty() ? "the caller" : b.user.c_str());
    for (const std::string& text : report_sections(b)) {
        printf("\n%s", text.c_str());
    }
    if (getenv("KEEP") && std::string(getenv("KEEP")) == "1") {
        std::string kept = b.work.path + "-kept";
        shell("cp -a '" + b.work.path + "' '" + kept + "'");
        say("work folder kept: " + kept);
    }
    return 0;
}
