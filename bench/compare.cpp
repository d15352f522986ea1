// The comparison benchmark: plays the same inputs with veltramonde, ffplay and mpv on the
// end-to-end tests' own servers (Icecast, PulseAudio, PipeWire, HTTP, TLS, the session bus),
// impaired network link and audio analysis, the players taking turns run by run as an
// unprivileged user, and prints Markdown tables of medians and ranges.
//
//   compare --player PATH --sdl-floor PATH [--player-2048 PATH] [--player-before PATH]
//           [--before COMMIT] [--micro PATH]
//
// Environment: RUNS (runs per player and measure, 5), RUNS_<measure> for one measure, ONLY (a
// comma list of measures, all by default), BENCH_USER (veltramonde-bench), KEEP=1 (keep the
// work folder). Each measure is one function below; bench/run.sh lists them.
#include "e2e/harness.h"
#include "e2e/icecast.h"
#include "e2e/impaired_link.h"
#include "e2e/session_bus.h"
#include "e2e/sound_server.h"
#include "e2e/tls.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace e2e;

namespace {

using steady = std::chrono::steady_clock;

// Set by SIGINT or SIGTERM: the measure under way ends after its current run, no other starts,
// and the tables of what was measured are printed.
std::atomic<bool> cut_short{false};

constexpr int loud = 256;                       // about -42 dBFS: above dither and codec noise
constexpr double byte_rate = output_rate * 4.0; // s16le stereo

double seconds_since(steady::time_point t) {
    return std::chrono::duration<double>(steady::now() - t).count();
}

void say(const std::string& text) {
    fprintf(stderr, "%s\n", text.c_str());
}

std::string fixed(double value, int decimals) {
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// --- Figures: every run of a measure, by player. ----------------------------------------------

enum class outcome { value, missing, never };
struct figure {
    outcome kind = outcome::missing;
    double value = 0;
};
figure value_of(double v) {
    return {outcome::value, v};
}

struct bench {
    std::string player, player_2048, player_before, sdl_floor, micro, user;
    std::string before_commit; // the commit that player_before was built from
    std::string only;
    int runs = 5;
    temp_dir work;
    std::map<std::string, std::map<std::string, std::vector<figure>>> results;
    std::vector<std::string> printed; // tables of measures that print their own
    std::unique_ptr<icecast_server> icecast;
    std::unique_ptr<sound_server> pulse;
    std::unique_ptr<pipewire_server> pipewire;
};

bool wants(const bench& b, const std::string& measure) {
    return b.only.empty() || ("," + b.only + ",").find("," + measure + ",") != std::string::npos;
}

// Whether `measure` is to run now.
bool due(const bench& b, const std::string& measure) {
    return !cut_short && wants(b, measure);
}

int runs_for(const bench& b, const std::string& measure, int otherwise = 0) {
    const char* given = getenv(("RUNS_" + measure).c_str());
    return given ? std::max(1, atoi(given)) : otherwise ? otherwise : b.runs;
}

void note(bench& b, const std::string& measure, const std::string& name, figure f) {
    b.results[measure][name].push_back(f);
}

bool has(const bench& b, const std::string& measure) {
    return b.results.count(measure) > 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "median (min-max)" of `measure` for `name`, runs without a figure shown as missing and a
// return that never came as never.
std::string summary(const bench& b, const std::string& measure, const std::string& name,
                    int decimals) {
    auto m = b.results.find(measure);
    if (m == b.results.end() || !m->second.count(name)) {
        return "-";
    }
    const std::vector<figure>& runs = m->second.at(name);
    std::vector<double> v;
    size_t missing = 0, never = 0;
    for (const figure& f : runs) {
        f.kind == outcome::value     ? v.push_back(f.value)
        : f.kind == outcome::missing ? void(missing++)
                                     : void(never++);
    }
    std::string text, notes;
    if (!v.empty()) {
        auto [low, high] = std::minmax_element(v.begin(), v.end());
        text = fixed(median(v), decimals) + " (" + fixed(*low, decimals) + "-" +
               fixed(*high, decimals) + ")";
    }
    std::string total = std::to_string(runs.size());
    if (never) {
        notes = "never in " + std::to_string(never) + "/" + total;
    }
    if (missing) {
        notes += (notes.empty() ? "" : ", ") + std::string("missing ") + std::to_string(missing) +
                 "/" + total;
    }
    return text.empty() ? notes : notes.empty() ? text : text + " [" + notes + "]";
}

// The median (or largest) of `measure` for `name`; nothing when any run lacks a figure, so
// that a verdict cannot pass on the runs that worked.
std::optional<double> pick(const bench& b, const std::string& measure, const std::string& name,
                           bool largest = false) {
    auto m = b.results.find(measure);
    if (m == b.results.end() || !m->second.count(name)) {
        return std::nullopt;
    }
    std::vector<double> v;
    for (const figure& f : m->second.at(name)) {
        if (f.kind != outcome::value) {
            return std::nullopt;
        }
        v.push_back(f.value);
    }
    if (v.empty()) {
        return std::nullopt;
    }
    return largest ? *std::max_element(v.begin(), v.end()) : median(v);
}

std::string verdict(std::optional<double> ours, std::optional<double> limit, const std::string& t) {
    if (!ours || !limit) {
        return t + ": MISSED (runs missing or never)";
    }
    return t + ": " + (*ours <= *limit ? "met" : "MISSED");
}

std::string ratio(std::optional<double> a, std::optional<double> b) {
    return a && b && *b != 0 ? fixed(*a / *b, 2) : "NA";
}

std::optional<double> scaled(std::optional<double> a, double by) {
    return a ? std::optional<double>(*a * by) : std::nullopt;
}

// --- Processes: the players, what they cost, what they played. --------------------------------

// A player as the benchmark runs it: its command (the input is appended), its environment,
// how it is stopped and which exit codes an orderly stop gives.
struct contestant {
    std::vector<std::string> command;
    std::vector<std::string> env;
    bool quit_key = false; // "q" on standard input; else SIGTERM
    std::vector<int> good_codes = {0};
    bool takes_input = true;
};

contestant contestant_named(const bench& b, const std::string& name) {
    std::vector<std::string> mpv = {"mpv", "--no-config", "--no-video"};
    if (name == "veltramonde") {
        return {{b.player}, {}, true};
    }
    if (name == "veltramonde-2048") {
        return {{b.player_2048}, {}, true};
    }
    if (name == "veltramonde-before") {
        return {{b.player_before}, {}, true};
    }
    if (name == "ffplay") { // 123 is ffplay's exit on SIGTERM
        return {{"ffplay", "-nodisp", "-autoexit", "-loglevel", "error"}, {}, false, {123, 0}};
    }
    if (name == "mpv" || name == "mpv-pulse") { // 4 is mpv's exit on a quit signal
        if (name == "mpv") {
            mpv.insert(mpv.end(), {"--ao=sdl", "--audio-format=s16"});
        } else {
            mpv.push_back("--ao=pulse");
        }
        return {mpv, {}, false, {4, 0}};
    }
    if (name.starts_with("floor-")) {
        std::string frames = name == "floor-2048" ? "2048" : "1024";
        std::vector<std::string> env;
        if (name == "floor-native") {
            env = {"SDL_AUDIODRIVER=pipewire"};
        } else if (name == "floor-pulse100") {
            env = {"PULSE_LATENCY_MSEC=100"};
        }
        return {{b.sdl_floor, frames, "45"}, env, false, {0}, false};
    }
    // Start to exit without playing: loading the libraries and starting up.
    if (name == "bare-veltramonde") {
        return {{b.player}, {}, false, {1, 0}, false};
    }
    if (name == "bare-ffplay") {
        return {{"ffplay", "-version"}, {}, false, {0}, false};
    }
    return {{"mpv", "--no-config", "--version"}, {}, false, {0}, false};
}

// The program's path: as given when it holds a slash, else found on PATH.
std::string resolved(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return program;
    }
    std::string found = shell_output("command -v '" + program + "'");
    return found.substr(0, found.find('\n'));
}

// Where a player's sound goes: SDL's disk driver, or the sound server that `env` leads to,
// whose sink's monitor parec records in fragments of `fragment_ms`.
struct output {
    std::vector<std::string> env;
    bool recorded = false;
    int fragment_ms = 10;
};

// When the output file had grown to `size`, and when a frame of it was heard: a disk-driver
// piece is written as it starts playing (the time it appeared plus the frame's place in it), a
// recorded piece appears once it has played (the time it appeared minus what follows).
struct growth {
    double at;
    size_t size;
};
double heard_at(const std::vector<growth>& log, size_t frame, bool recorded) {
    size_t byte = frame * 4, before = 0;
    for (const growth& g : log) {
        if (g.size > byte) {
            double offset =
                recorded ? -static_cast<double>(g.size - byte) : static_cast<double>(byte - before);
            return g.at + offset / byte_rate;
        }
        before = g.size;
    }
    return -1;
}

// The output file as watched during a run: its growth, and the first loud frame.
struct audio_watch {
    std::string path;
    bool recorded = false;
    std::vector<growth> log;
    size_t scanned = 0;
    double first_sound = -1;
};

void poll_audio(audio_watch& w, steady::time_point start) {
    struct stat st;
    if (stat(w.path.c_str(), &st) != 0) {
        return;
    }
    size_t size = static_cast<size_t>(st.st_size) & ~size_t{3};
    double seen = seconds_since(start);
    if (!w.log.empty() && size < w.log.back().size) {
        w.log.clear(); // the device opened the file again: it starts over
        w.scanned = 0;
    }
    if (w.log.empty() || size != w.log.back().size) {
        w.log.push_back({seen, size});
    }
    if (w.first_sound >= 0 || size <= w.scanned) {
        return;
    }
    std::ifstream file(w.path, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(w.scanned));
    std::vector<int16_t> values((size - w.scanned) / 2);
    file.read(reinterpret_cast<char*>(values.data()),
              static_cast<std::streamsize>(values.size() * 2));
    size_t at = first_sound(values, loud);
    if (at != std::string::npos) {
        w.first_sound = heard_at(w.log, w.scanned / 4 + at, w.recorded);
    }
    w.scanned = size;
}

// What happened in one run, the process's figures from wait4.
struct run_result {
    std::string verdict = "no-run"; // "ok", or why the run does not count
    double wall = 0, cpu = 0, maxrss_mib = 0, nvcsw = 0;
    double first_sound = -1, heard = 0, longest_gap = 0, return_at = -1;
    int gaps = 0;
    int holes = -1; // with run_plan::holes_over: the tone's holes then (-1: not that long)
    double longest_hole = 0;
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
    std::string user;             // empty: the bench user
    std::function<void(const run_moment&)> meanwhile;
    int network = -1;      // the player's network namespace, a descriptor; -1: the benchmark's
    double holes_over = 0; // with a tone: seconds from the first sound judged for holes
};

// Moves the calling thread to the network namespace `side` (none when -1) for its life: a
// process started from it meanwhile lives there.
struct thread_network {
    int home = -1;
    bool moved = false;
    explicit thread_network(int side) {
        if (side >= 0) {
            home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            moved = home >= 0 && setns(side, CLONE_NEWNET) == 0;
        }
    }
    ~thread_network() {
        if (moved) {
            setns(home, CLONE_NEWNET);
        }
        if (home >= 0) {
            close(home);
        }
    }
    thread_network(const thread_network&) = delete;
    thread_network& operator=(const thread_network&) = delete;
};

run_plan stop_after(double sound_s, double timeout_s, double gap_ms = 10) {
    run_plan plan;
    plan.stop_after_sound = sound_s;
    plan.timeout = timeout_s;
    plan.gap_ms = gap_ms;
    return plan;
}

// Whether a run that ended with `status` after `stop` ("self", "key", "term", "kill") ended
// as it should: "ok" or the reason.
std::string judge(const contestant& c, const run_plan& plan, int status, const std::string& stop,
                  bool sounded) {
    if (stop == "kill") {
        return "killed";
    }
    if (plan.ends_itself) {
        return stop == "self" ? "ok" : "stop:" + stop;
    }
    std::string state = WIFEXITED(status) ? "exit:" + std::to_string(WEXITSTATUS(status))
                                          : "signal:" + std::to_string(WTERMSIG(status));
    if (!sounded) {
        return "no-sound(" + state + ",stop:" + stop + ")";
    }
    if (stop == "self" && !plan.may_end) {
        return "ended-early(" + state + ")";
    }
    bool good = WIFEXITED(status) &&
                std::count(c.good_codes.begin(), c.good_codes.end(), WEXITSTATUS(status)) > 0;
    return good ? "ok" : "status(" + state + ")";
}

// Runs `c` on `input` into `out` once, as the plan says, and measures it.
run_result run_one(const bench& b, const contestant& c, const std::string& input,
                   const run_plan& plan, const output& out) {
    run_result r;
    std::string user = plan.user.empty() ? b.user : plan.user == "-" ? "" : plan.user;
    temp_dir place;
    if (!user.empty()) {
        shell("chown '" + user + "' '" + place.path + "'");
    }
    audio_watch w;
    w.recorded = out.recorded;
    monitor_recording recording;
    if (out.recorded) {
        std::string error;
        if (!start_recording(out.env, user, out.fragment_ms, place.file("monitor.raw"), recording,
                             &error)) {
            r.verdict = "no-recorder";
            say(error);
            return r;
        }
        w.path = recording.path;
    }
    run_options options;
    options.binary = resolved(c.command[0]);
    options.args.assign(c.command.begin() + 1, c.command.end());
    if (c.takes_input) {
        options.args.push_back(input);
    }
    options.env = c.env;
    options.env.insert(options.env.end(), out.env.begin(), out.env.end());
    options.disk_audio = !out.recorded;
    options.user = user;
    options.input = plan.terminal ? input_kind::terminal : input_kind::pipe;
    if (plan.network >= 0 && !thread_network(plan.network).moved) {
        r.verdict = "no-namespace";
        return r;
    }
    auto start = steady::now();
    // The player is started from the namespace it is to run in, so that it runs as its user
    // there: entering it takes privileges that user does not have.
    player p = [&] {
        thread_network there(plan.network);
        return player(options);
    }();
    if (!out.recorded) {
        w.path = p.audio_path;
    }
    std::string stop = "self";
    double stop_at = -1;
    while (!p.wait_exit(0ms)) {
        poll_audio(w, start);
        double t = seconds_since(start);
        if (plan.meanwhile) {
            plan.meanwhile({p.pid, t, w.first_sound < 0 ? -1 : t - w.first_sound});
        }
        bool want_stop = t > plan.timeout || (plan.stop_after_sound >= 0 && w.first_sound >= 0 &&
                                              t > w.first_sound + plan.stop_after_sound);
        if (want_stop && stop_at < 0) {
            stop_at = t;
            stop = c.quit_key ? "key" : "term";
            if (c.quit_key) {
                ssize_t ignored = write(p.input_fd, "q", 1);
                (void)ignored;
            } else {
                p.kill_now(SIGTERM);
            }
        }
        if (stop_at >= 0 && stop != "kill" && t > stop_at + 3) {
            stop = "kill";
            p.kill_now(SIGKILL);
        }
        // Once the sound is found only the stop times matter: poll less often then.
        p.pump(w.first_sound < 0 ? 1ms : 10ms);
    }
    r.wall = seconds_since(start);
    if (out.recorded) {
        std::this_thread::sleep_for(100ms); // the last device buffer is recorded a fragment later
    }
    poll_audio(w, start);
    std::vector<int16_t> samples = out.recorded ? recorded_samples(recording) : p.samples();
    stop_recording(recording);
    r.cpu = static_cast<double>(p.usage.ru_utime.tv_sec + p.usage.ru_stime.tv_sec) +
            static_cast<double>(p.usage.ru_utime.tv_usec + p.usage.ru_stime.tv_usec) * 1e-6;
    r.maxrss_mib = static_cast<double>(p.usage.ru_maxrss) / 1024;
    r.nvcsw = static_cast<double>(p.usage.ru_nvcsw);
    // From the first sound to the last: gaps, the audio heard without them, the first return.
    size_t first = first_sound(samples, loud), last = last_sound(samples, loud);
    if (first != std::string::npos) {
        r.first_sound = heard_at(w.log, first, w.recorded);
        size_t quiet_frames = 0;
        auto gap_frames = static_cast<size_t>(plan.gap_ms * output_rate / 1000);
        for (const quiet_run& q : quiet_runs(samples, 0, first, last - first, loud, gap_frames)) {
            r.gaps++;
            quiet_frames += q.frames;
            r.longest_gap = std::max(r.longest_gap, static_cast<double>(q.frames) / output_rate);
            if (r.return_at < 0 && q.frames >= plan.return_after * output_rate) {
                r.return_at = heard_at(w.log, q.start + q.frames, w.recorded);
            }
        }
        r.heard = static_cast<double>(last + 1 - first - quiet_frames) / output_rate;
        if (plan.holes_over > 0) {
            auto judged = std::min(static_cast<size_t>(plan.holes_over * output_rate),
                                   frame_count(samples) - first);
            std::vector<quiet_run> holes = tone_hole_spans(samples, first, judged);
            r.holes = static_cast<int>(holes.size());
            for (const quiet_run& hole : holes) {
                r.longest_hole =
                    std::max(r.longest_hole, static_cast<double>(hole.frames) / output_rate);
            }
            // A player whose device callback waits for data holds the disk driver, which then
            // writes nothing: a hole in time, not in the file. Such a stall is a hole too, when
            // the output fell behind the clock by 50 ms or more between two looks at it.
            for (size_t i = 1; !out.recorded && i < w.log.size(); i++) {
                const growth &before = w.log[i - 1], &after = w.log[i];
                if (before.at < r.first_sound || after.at > r.first_sound + plan.holes_over) {
                    continue;
                }
                double stall = after.at - before.at -
                               static_cast<double>(after.size - before.size) / byte_rate;
                if (stall >= 0.05) {
                    r.holes++;
                    r.longest_hole = std::max(r.longest_hole, stall);
                }
            }
        }
    }
    r.verdict = judge(c, plan, *p.status, stop, first != std::string::npos);
    return r;
}

// Runs `body` for every player of `names` RUNS_`runs_key` times, the order turning each round,
// so that each ratio compares runs from the same minutes.
void alternate(const bench& b, const std::string& runs_key, const std::vector<std::string>& names,
               const std::function<void(const std::string&)>& body, int otherwise = 0) {
    int rounds = runs_for(b, runs_key, otherwise);
    for (int round = 0; round < rounds && !cut_short; round++) {
        for (size_t i = 0; i < names.size(); i++) {
            body(names[(round + i) % names.size()]);
        }
    }
}

// Runs each player of `names` as `plan` says and notes `key` of each run as `measure`.
void simple_measure(bench& b, const std::string& measure, const std::string& runs_key,
                    const std::vector<std::string>& names, const std::string& input,
                    const run_plan& plan, const output& out,
                    const std::vector<std::pair<std::string, double run_result::*>>& keys) {
    alternate(b, runs_key, names, [&](const std::string& name) {
        run_result r = run_one(b, contestant_named(b, name), input, plan, out);
        std::string shown = name.starts_with("bare-") ? name.substr(5) : name;
        for (const auto& [as, field] : keys) {
            note(b, as, shown, r.ok() ? value_of(r.*field) : figure{});
        }
        say("  " + measure + " " + name + ": " + r.verdict + " cpu " + fixed(r.cpu, 3) +
            " s, first sound " + fixed(r.first_sound, 3) + " s, gaps " + std::to_string(r.gaps));
    });
}

// Voluntary context switches and time on a CPU (ns) of every thread of `pid`, by thread.
struct thread_count {
    std::string tid, name;
    long long switches = 0, ns = 0;
};
std::vector<thread_count> thread_counts(pid_t pid) {
    std::vector<thread_count> threads;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    struct dir_closer {
        void operator()(DIR* d) const { closedir(d); }
    };
    std::unique_ptr<DIR, dir_closer> dir(opendir(tasks.c_str()));
    while (dirent* entry = dir ? readdir(dir.get()) : nullptr) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        thread_count t;
        t.tid = entry->d_name;
        std::string base = tasks + "/" + t.tid;
        std::getline(std::ifstream(base + "/comm"), t.name);
        if (t.tid == std::to_string(pid)) {
            t.name += " (main thread)";
        }
        std::ifstream status(base + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) {
                t.switches = std::stoll(line.substr(line.find(':') + 1));
            }
        }
        std::ifstream(base + "/schedstat") >> t.ns;
        threads.push_back(t);
    }
    return threads;
}

// The sum over the processes `pids` (switches, seconds on a CPU).
std::pair<double, double> counts_of(const std::vector<pid_t>& pids) {
    double switches = 0, seconds = 0;
    for (pid_t pid : pids) {
        for (const thread_count& t : thread_counts(pid)) {
            switches += static_cast<double>(t.switches);
            seconds += static_cast<double>(t.ns) * 1e-9;
        }
    }
    return {switches, seconds};
}

// A desktop's sound server runs at a raised priority (PulseAudio's own default, nice -11,
// granted there by rtkit); the players do not. Niceness belongs to each thread.
void raise_priority(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) {
        for (const thread_count& t : thread_counts(pid)) {
            setpriority(PRIO_PROCESS, static_cast<id_t>(std::stoi(t.tid)), -11);
        }
    }
}

// Eight busy loops as the players' user, at their priority, while `body` runs.
void beside_busy_processes(const bench& b, const std::function<void()>& body) {
    std::vector<pid_t> busy;
    for (int i = 0; i < 8; i++) {
        busy.push_back(spawn_process({"sh", "-c", "while :; do :; done"}, "/dev/null", b.user));
    }
    body();
    for (pid_t& pid : busy) {
        stop_process(pid, 100ms);
    }
}

// --- Fixtures and servers. ---------------------------------------------------------------------

// A tone pair with pink noise, the same in every file, or a steady pure tone.
std::string fixture(const bench& b, const std::string& name, int seconds, const std::string& codec,
                    bool pure_tone = false) {
    std::string path = b.work.file(name);
    if (access(path.c_str(), R_OK) == 0) {
        return path;
    }
    std::string s = std::to_string(seconds);
    std::string graph =
        pure_tone ? "aevalsrc=0.35*sin(2*PI*440*t)|0.35*sin(2*PI*554*t):s=44100:d=" + s
                  : "aevalsrc=0.35*sin(2*PI*440*t)+0.1*sin(2*PI*1250*t)|0.35*sin(2*PI*554*t)+0.1*"
                    "sin(2*PI*3020*t):s=44100:d=" +
                        s + "[t];anoisesrc=d=" + s +
                        ":c=pink:r=44100:a=0.04,aformat=channel_layouts=stereo[n];[t][n]amix="
                        "inputs=2:normalize=0";
    std::string error;
    if (!make_media("-filter_complex '" + graph + "' -ac 2 -ar 44100 " + codec, path, &error)) {
        say(error);
    }
    return path;
}

// The shared loopback Icecast, its mounts fed in real time, started on first use.
icecast_server* icecast(bench& b) {
    if (b.icecast) {
        return b.icecast.get();
    }
    b.icecast = std::make_unique<icecast_server>();
    icecast_server& server = *b.icecast;
    std::string error;
    if (!start_icecast(server, &error)) {
        say(error);
        exit(1);
    }
    for (const shared_mount& m : shared_mounts()) {
        start_tone_source(server, m.path, m.codec, m.hertz);
    }
    start_tone_source(server, spare_no_burst_mount, stream_codec::mp3, 440);
    for (const shared_mount& m : shared_mounts()) {
        wait_mount(server, m.path);
    }
    // Let the default burst (64 KiB, 4 s at 128 kbit/s) fill before anyone listens.
    std::this_thread::sleep_for(6s);
    return &server;
}

// What the server alone takes: seconds from the connect to the first audio byte after a 200
// answer's head, or nothing.
std::optional<double> first_audio_byte(int port, const std::string& mount, double timeout) {
    auto start = steady::now();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        !send_all(fd, "GET " + mount +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nIcy-MetaData: 1\r\n"
                          "Connection: close\r\n\r\n")) {
        close(fd);
        return std::nullopt;
    }
    std::string received;
    std::optional<double> audio;
    while (!audio) {
        double left = timeout - seconds_since(start);
        pollfd ready{fd, POLLIN, 0};
        char piece[4096];
        ssize_t got = left > 0 && poll(&ready, 1, static_cast<int>(left * 1000) + 1) > 0
                          ? read(fd, piece, sizeof piece)
                          : 0;
        if (got <= 0) {
            break;
        }
        received.append(piece, static_cast<size_t>(got));
        size_t end = received.find("\r\n\r\n");
        if (end != std::string::npos && received.find(" 200") > end) {
            break; // a missing mount answers 404 and a page
        }
        if (end != std::string::npos && received.size() > end + 4) {
            audio = seconds_since(start);
        }
    }
    close(fd);
    return audio;
}

// --- The measures through SDL's disk driver. -----------------------------------------------

const output disk;
const std::vector<std::string> players = {"veltramonde", "ffplay", "mpv"};

void measure_cpu(bench& b) {
    say("CPU per audio second heard: 60 s MP3 in real time");
    std::string input = fixture(b, "play60.mp3", 60, "-c:a libmp3lame -b:a 128k");
    alternate(b, "cpu", players, [&](const std::string& name) {
        run_result r = run_one(b, contestant_named(b, name), input, stop_after(61, 90), disk);
        note(b, "cpu", name, r.ok() && r.heard > 0 ? value_of(r.cpu / r.heard) : figure{});
        say("  cpu " + name + ": " + r.verdict + " " + fixed(r.cpu, 3) + " s");
    });
}

void measure_rss(bench& b) {
    say("peak RSS: 30 s of a 600 s MP3");
    std::string input = fixture(b, "play600.mp3", 600, "-c:a libmp3lame -b:a 128k");
    simple_measure(b, "rss", "rss", players, input, stop_after(30, 60), disk,
                   {{"rss", &run_result::maxrss_mib}});
}

void measure_start(bench& b) {
    say("process start to exit without playing");
    run_plan bare;
    bare.ends_itself = true;
    bare.timeout = 20;
    simple_measure(b, "bare", "start", {"bare-veltramonde", "bare-ffplay", "bare-mpv"}, "", bare,
                   disk, {{"bare", &run_result::wall}, {"bare_rss", &run_result::maxrss_mib}});
    say("time to first sound");
    std::string file = fixture(b, "play20.mp3", 20, "-c:a libmp3lame -b:a 128k");
    simple_measure(b, "start_file", "start", players, file, stop_after(0.3, 20), disk,
                   {{"start_file", &run_result::first_sound}});
    icecast_server* server = icecast(b);
    for (auto [measure, mount] : {std::pair{"start_mp3", mp3_mount},
                                  {"start_ogg", ogg_mount},
                                  {"start_aac", aac_mount},
                                  {"start_noburst", no_burst_mount}}) {
        alternate(b, "start", {"veltramonde", "ffplay", "mpv", "server"},
                  [&](const std::string& n) {
                      if (n == "server") {
                          std::optional<double> alone = first_audio_byte(server->port, mount, 10);
                          note(b, measure, n, alone ? value_of(*alone) : figure{});
                          return;
                      }
                      run_result r = run_one(b, contestant_named(b, n), server->url(mount),
                                             stop_after(0.3, 30), disk);
                      note(b, measure, n, r.ok() ? value_of(r.first_sound) : figure{});
                      say("  " + std::string(measure) + " " + n + ": " + r.verdict + " " +
                          fixed(r.first_sound, 3) + " s");
                  });
    }
}

// Steady state: a short and a long run of `input` for every player of `names`, back to back;
// the difference drops start-up and stop out. Notes `what`_wake (voluntary context switches
// per second of the difference in wall time) and `what`_cpu (CPU per second of the difference
// in audio heard). With `servers`, their counts are taken around each run and added
// (`what`_swake, `what`_scpu are theirs alone). With `with_rss`, the long run also gives rss
// and whole_cpu.
void measure_steady(bench& b, const std::string& what, const std::string& runs_key,
                    const std::vector<std::string>& names, const std::string& input,
                    const output& out, double short_s, double long_s,
                    const std::vector<pid_t>& servers = {}, bool with_rss = false) {
    alternate(b, runs_key, names, [&](const std::string& name) {
        contestant c = contestant_named(b, name);
        auto a = counts_of(servers);
        run_result s = run_one(b, c, input, stop_after(short_s, short_s + 30), out);
        auto bb = counts_of(servers), cc = counts_of(servers);
        run_result l = run_one(b, c, input, stop_after(long_s, long_s + 30), out);
        auto d = counts_of(servers);
        double wall = l.wall - s.wall, heard = l.heard - s.heard;
        bool ok = s.ok() && l.ok() && wall > 0 && heard > 0;
        double sw = (d.first - cc.first) - (bb.first - a.first);
        double sc = (d.second - cc.second) - (bb.second - a.second);
        double pw = l.nvcsw - s.nvcsw, pc = l.cpu - s.cpu;
        auto put = [&](const std::string& key, double v) {
            note(b, what + key, name, ok ? value_of(v) : figure{});
        };
        put("_wake", (pw + sw) / wall);
        put("_cpu", (pc + sc) / heard);
        if (!servers.empty()) {
            put("_swake", sw / wall);
            put("_scpu", sc / heard);
        }
        if (with_rss) {
            note(b, "rss", name, l.ok() ? value_of(l.maxrss_mib) : figure{});
            note(b, "whole_cpu", name,
                 l.ok() && l.heard > 0 ? value_of(l.cpu / l.heard) : figure{});
        }
        say("  " + what + " " + name + ": " + s.verdict + ", " + l.verdict + ": wake-ups/s " +
            fixed((pw + sw) / wall, 1) + ", CPU/s " + fixed((pc + sc) / heard, 4));
    });
}

void measure_steady_disk(bench& b) {
    say("steady state, disk driver: local MP3 (600 s file), 10 s and 30 s");
    std::string file = fixture(b, "play600.mp3", 600, "-c:a libmp3lame -b:a 128k");
    measure_steady(b, "steady_file", "steady", players, file, disk, 10, 30, {}, true);
    say("steady state, disk driver: Icecast MP3, 10 s and 30 s");
    measure_steady(b, "steady_mp3", "steady", players, icecast(b)->url(mp3_mount), disk, 10, 30);
}

// How late a thread of the benchmark at a real-time priority wakes from sleeps of 5 ms over
// `seconds`: what the machine itself does to every process, whatever its priority (a virtual
// machine whose host takes its processors away). Needs root; without it the thread runs at the
// normal priority and the figure says less.
struct wake_delays {
    int late = 0;        // wake-ups at least 10 ms late
    double latest_s = 0; // the latest one
};
wake_delays real_time_wake_delays(double seconds) {
    wake_delays d;
    std::thread probe([&] {
        sched_param priority{};
        priority.sched_priority = 50;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
        auto end = steady::now() + std::chrono::duration<double>(seconds);
        while (steady::now() < end) {
            auto asleep = steady::now();
            std::this_thread::sleep_for(5ms);
            double late = seconds_since(asleep) - 0.005;
            d.late += late >= 0.010;
            d.latest_s = std::max(d.latest_s, late);
        }
    });
    probe.join();
    return d;
}

// Silent gaps (>= 10 ms) in 12 s of a steady tone, 8 busy processes beside. With `floor`, each
// round also takes the machine's own wake-up delays over 12 s beside the same processes.
void measure_gaps(bench& b, const std::string& what, const std::string& runs_key,
                  const std::vector<std::string>& names, const output& out, int otherwise_runs = 0,
                  bool floor = false) {
    std::string tone = fixture(b, "tone.mp3", 120, "-c:a libmp3lame -b:a 192k", true);
    beside_busy_processes(b, [&] {
        alternate(
            b, runs_key, names,
            [&](const std::string& name) {
                run_result r = run_one(b, contestant_named(b, name), tone, stop_after(12, 40), out);
                note(b, what, name, r.ok() ? value_of(r.gaps) : figure{});
                note(b, what + "_longest", name, r.ok() ? value_of(r.longest_gap) : figure{});
                say("  " + what + " " + name + ": " + r.verdict + " " + std::to_string(r.gaps) +
                    " gaps");
                if (floor && name == names.front()) {
                    wake_delays d = real_time_wake_delays(12);
                    note(b, what + "_late", "machine", value_of(d.late));
                    note(b, what + "_latest", "machine", value_of(d.latest_s));
                    say("  " + what + " real-time thread: " + std::to_string(d.late) +
                        " wake-ups >= 10 ms late, the latest " + fixed(d.latest_s, 3) + " s");
                }
            },
            otherwise_runs);
    });
}

// A live server without a burst: MP3 in 0.3 s pieces at the real-time rate, +-50 ms of jitter.
void measure_paced(bench& b) {
    std::string stream = read_file(fixture(b, "paced.mp3", 120, "-c:a libmp3lame -b:a 128k", true));
    std::vector<timed_piece> pieces = even_pieces(stream.size(), 16000, 0.3);
    std::atomic<unsigned> next_seed{15};
    http_server server([&](const http_request&, int socket) {
        std::mt19937 generator(next_seed++);
        send_all(socket, "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n") &&
            send_paced(socket, stream, pieces, 50ms, generator, server);
    });
    std::string url = server.url("/live.mp3");
    say("paced server without a burst: time to first sound");
    simple_measure(b, "start_paced", "start_paced", players, url, stop_after(0.3, 30), disk,
                   {{"start_paced", &run_result::first_sound}});
    say("paced server without a burst: gaps (>= 2 ms) in 30 s of tone");
    run_plan plan = stop_after(30, 60, 2);
    auto gaps = [&](const std::string& what) {
        alternate(b, "paced", players, [&](const std::string& name) {
            run_result r = run_one(b, contestant_named(b, name), url, plan, disk);
            note(b, what, name, r.ok() ? value_of(r.gaps) : figure{});
            say("  " + what + " " + name + ": " + r.verdict + " " + std::to_string(r.gaps));
        });
    };
    gaps("gaps_paced");
    beside_busy_processes(b, [&] { gaps("gaps_paced_busy"); });
    server.stop();
}

// Recovery: 3 s after a player's first sound, the source of a mount without burst stops for
// 4 s and starts again; the figure is the time from its new start to the first sound after a
// silence of at least 1 s (never: none before the player ended or was stopped 20 s after its
// first sound). "server" is a fresh listener that asks until it gets audio.
void measure_recovery(bench& b) {
    say("recovery: the Icecast source stops ~4 s and starts again");
    icecast_server* server = icecast(b);
    const std::string mount = spare_no_burst_mount;
    auto source_stop = [&] { // the recovery mount's source is the last one started
        stop_process(server->sources.back());
        server->sources.pop_back();
    };
    auto source_start = [&] { start_tone_source(*server, mount, stream_codec::mp3, 440); };
    alternate(b, "recovery", {"veltramonde", "ffplay", "mpv", "server"}, [&](const std::string& n) {
        wait_mount(*server, mount, 20s);
        if (n == "server") {
            source_stop();
            std::this_thread::sleep_for(4s);
            source_start();
            auto back = steady::now();
            figure f;
            while (seconds_since(back) < 20 && f.kind != outcome::value) {
                double asked = seconds_since(back);
                if (std::optional<double> audio = first_audio_byte(server->port, mount, 2)) {
                    f = value_of(asked + *audio);
                }
                std::this_thread::sleep_for(50ms);
            }
            note(b, "recovery", n, f);
            say("  recovery server: " + fixed(f.value, 3));
            return;
        }
        double stopped_at = -1, back_at = -1;
        run_plan plan = stop_after(20, 50);
        plan.may_end = true;
        plan.meanwhile = [&](const run_moment& m) {
            if (stopped_at < 0 && m.since_sound >= 3) {
                source_stop();
                stopped_at = m.since_start;
            }
            if (stopped_at >= 0 && back_at < 0 && m.since_start >= stopped_at + 4) {
                source_start();
                back_at = m.since_start;
            }
        };
        run_result r = run_one(b, contestant_named(b, n), server->url(mount), plan, disk);
        if (stopped_at >= 0 && back_at < 0) {
            // The player ended during the outage: it never played again.
            std::this_thread::sleep_for(4s);
            source_start();
        }
        figure f;
        if (r.ok() && stopped_at >= 0 && back_at < 0) {
            f = figure{outcome::never, 0};
        } else if (r.ok() && back_at >= 0) {
            f = r.return_at < 0 ? figure{outcome::never, 0} : value_of(r.return_at - back_at);
        }
        note(b, "recovery", n, f);
        say("  recovery " + n + ": " + r.verdict + " " + fixed(f.value, 3));
    });
}

// --- Key-to-ear latency. -----------------------------------------------------------------------

// White noise (no frame silent on both channels) played bit for bit at gain 1.0, so that the
// first frame that differs from it after a key is the key's effect.
std::vector<int16_t> make_noise(size_t frames) {
    std::vector<int16_t> values(frames * 2);
    uint32_t state = 12345;
    for (int16_t& v : values) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<int16_t>(static_cast<int>(state >> 16) % 24001 - 12000);
    }
    for (size_t f = 0; f < frames; f++) {
        if (values[2 * f] == 0 && values[2 * f + 1] == 0) {
            values[2 * f] = 1;
        }
    }
    return values;
}

std::string wav_bytes(const std::vector<int16_t>& values) {
    auto le = [](uint32_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; i++) {
            out += static_cast<char>((v >> (8 * i)) & 0xff);
        }
        return out;
    };
    auto data = static_cast<uint32_t>(values.size() * 2);
    return "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(2, 2) +
           le(output_rate, 4) + le(output_rate * 4, 4) + le(4, 2) + le(16, 2) + "data" +
           le(data, 4) + std::string(reinterpret_cast<const char*>(values.data()), data);
}

uint32_t frame_at(const std::vector<int16_t>& v, size_t f) {
    return static_cast<uint16_t>(v[2 * f]) |
           static_cast<uint32_t>(static_cast<uint16_t>(v[2 * f + 1])) << 16;
}

bool silent(const std::vector<int16_t>& v, size_t f) {
    return v[2 * f] == 0 && v[2 * f + 1] == 0;
}

uint64_t pair_key(const std::vector<int16_t>& v, size_t f) {
    return static_cast<uint64_t>(frame_at(v, f)) << 32 | frame_at(v, f + 1);
}

// Where an output frame came from in the noise: two neighbouring frames as one sorted key.
using noise_index = std::vector<std::pair<uint64_t, uint32_t>>;
noise_index index_noise(const std::vector<int16_t>& noise) {
    noise_index index;
    for (size_t f = 0; f + 1 < noise.size() / 2; f++) {
        index.emplace_back(pair_key(noise, f), static_cast<uint32_t>(f));
    }
    std::sort(index.begin(), index.end());
    return index;
}

long find_in_noise(const noise_index& index, const std::vector<int16_t>& out, size_t f) {
    uint64_t key = pair_key(out, f);
    auto at = std::lower_bound(index.begin(), index.end(), std::make_pair(key, 0u));
    return at != index.end() && at->first == key ? static_cast<long>(at->second) : -1;
}

constexpr size_t pause_frames = output_rate / 10; // a silence this long is the pause

// The first frame from `at` (the output's length when the key was typed) that shows the key's
// effect: for "resume" the first frame that is not silent; for "pause" the first frame of a
// silence of at least 100 ms (a shorter one is the device running dry; the noise goes on after
// it where it stopped); for "volume" the first frame that differs from the noise (this
// player's step shows it at 0.9, mpv's any other level).
size_t effect_frame(const std::vector<int16_t>& out, const std::vector<int16_t>& noise,
                    const noise_index& index, size_t at, const std::string& what, bool mpv) {
    size_t frames = out.size() / 2;
    if (what == "resume") {
        for (size_t f = at; f < frames; f++) {
            if (!silent(out, f)) {
                return f;
            }
        }
        return std::string::npos;
    }
    size_t f = at > 4096 ? at - 4096 : 0; // where gain 1.0 still played the noise as it is
    long source = -1;
    while (f + 1 < frames && (source = find_in_noise(index, out, f)) < 0) {
        f++;
    }
    for (auto n = static_cast<size_t>(source); source >= 0 && f < frames && n < noise.size() / 2;) {
        if (frame_at(out, f) == frame_at(noise, n)) {
            f++;
            n++;
            continue;
        }
        if (silent(out, f)) {
            size_t run = 0;
            while (f + run < frames && silent(out, f + run)) {
                run++;
            }
            if (run >= pause_frames) {
                return what == "pause" ? f : std::string::npos;
            }
            f += run;
            continue;
        }
        bool scaled = true;
        for (int c = 0; c < 2; c++) {
            float product = static_cast<float>(noise[2 * n + c]) * (1.0f - 0.1f);
            scaled = scaled && out[2 * f + c] == static_cast<int16_t>(product);
        }
        return what == "volume" && (scaled || mpv) ? f : std::string::npos;
    }
    return std::string::npos;
}

// One Markdown row: input, key, presses found of those made, median, smallest, largest, spread.
std::string key_row(const std::string& input, const std::string& label, std::vector<double> v,
                    int asked) {
    std::string head = "| " + input + " | " + label + " | " + std::to_string(v.size()) + "/" +
                       std::to_string(asked) + " | ";
    if (v.empty()) {
        return head + "- | - | - | - |";
    }
    auto [low, high] = std::minmax_element(v.begin(), v.end());
    return head + fixed(median(v), 3) + " | " + fixed(*low, 3) + " | " + fixed(*high, 3) + " | " +
           fixed(*high - *low, 3) + " |";
}

// Key-to-ear latency of `binary` (or mpv: its keys "9" and "p") on a local WAV of noise and on
// a loopback stream of it (half a second at once, then at the pace it plays): "-" then "+"
// `presses` times, then "p" and "p" as often, each followed by 0.7 s; returns the table.
std::string key_table(const bench& b, const std::string& runs_key, const std::string& binary,
                      const output& out, bool mpv = false) {
    int presses = runs_for(b, runs_key);
    constexpr auto settle = 700ms;
    std::vector<int16_t> noise =
        make_noise(static_cast<size_t>((3.0 + presses * 2.8) * output_rate));
    noise_index index = index_noise(noise);
    std::string wav = wav_bytes(noise);
    temp_dir place;
    shell("chown '" + b.user + "' '" + place.path + "' && chmod 755 '" + place.path + "'");
    write_file(place.file("noise.wav"), wav);
    std::vector<timed_piece> pieces = even_pieces(wav.size(), byte_rate, 0.01);
    for (timed_piece& piece : pieces) {
        piece.at_seconds -= 0.5;
    }
    std::mt19937 generator(1);
    http_server server([&](const http_request&, int socket) {
        send_all(socket, "HTTP/1.0 200 OK\r\nContent-Type: audio/wav\r\n\r\n") &&
            send_paced(socket, wav, pieces, 0ms, generator, server);
    });
    char down = mpv ? '9' : '-', up = mpv ? '0' : '+';
    std::string table = "| input | key | presses | median s | min s | max s | spread s |\n"
                        "|---|---|---|---|---|---|---|\n";
    for (bool stream : {false, true}) {
        monitor_recording recording;
        std::string error;
        if (out.recorded && !start_recording(out.env, b.user, out.fragment_ms,
                                             place.file("monitor.raw"), recording, &error)) {
            say(error);
            continue;
        }
        run_options options;
        options.binary = mpv ? resolved("mpv") : binary;
        if (mpv) {
            options.args = {"--no-config", "--no-video", "--ao=sdl", "--audio-format=s16"};
        }
        options.args.push_back(stream ? server.url("/noise.wav") : place.file("noise.wav"));
        options.input = input_kind::terminal;
        options.stdout_on_terminal = true; // mpv reads keys only when its output is a terminal
        options.env = out.env;
        options.disk_audio = !out.recorded;
        options.user = b.user;
        auto origin = steady::now();
        player p(options);
        audio_watch w;
        w.path = out.recorded ? recording.path : p.audio_path;
        w.recorded = out.recorded;
        auto wait_polling = [&](std::chrono::microseconds how_long) {
            auto end = steady::now() + how_long;
            while (steady::now() < end) {
                poll_audio(w, origin);
                p.pump(0ms);
                std::this_thread::sleep_for(500us);
            }
        };
        bool ok = p.wait_raw_mode(20s);
        // Play a while first: the queue reaches its steady level.
        while (ok && !(w.first_sound >= 0 && seconds_since(origin) > w.first_sound + 1.5)) {
            ok = seconds_since(origin) < 30;
            wait_polling(50ms);
        }
        struct press {
            std::string what;
            double at;
            size_t frames;
        };
        std::vector<press> done;
        auto type = [&](char key, const std::string& what) {
            poll_audio(w, origin);
            done.push_back(
                {what, seconds_since(origin), w.log.empty() ? 0 : w.log.back().size / 4});
            p.send(std::string(1, key));
            wait_polling(settle);
        };
        for (int i = 0; ok && i < presses; i++) {
            type(down, "volume");
            type(up, "");
        }
        for (int i = 0; ok && i < presses; i++) {
            type('p', "pause");
            type('p', "resume");
        }
        p.send("q");
        if (!p.wait_exit(10s)) {
            p.kill_now(SIGKILL);
            p.wait_exit(5s);
        }
        if (out.recorded) {
            std::this_thread::sleep_for(100ms);
        }
        poll_audio(w, origin);
        std::vector<int16_t> samples = out.recorded ? recorded_samples(recording) : p.samples();
        stop_recording(recording);
        std::map<std::string, std::vector<double>> latency;
        for (const press& k : done) {
            if (k.what.empty()) {
                continue;
            }
            size_t f = effect_frame(samples, noise, index, k.frames, k.what, mpv);
            if (f != std::string::npos) {
                latency[k.what].push_back(heard_at(w.log, f, w.recorded) - k.at);
            }
        }
        if (!ok) {
            say("key latency: no sound from the player");
        }
        std::string shown = stream ? "loopback HTTP stream, real time" : "local WAV file";
        table +=
            key_row(shown, std::string("\"") + down + "\" (volume)", latency["volume"], presses) +
            "\n" + key_row(shown, "\"p\" (pause)", latency["pause"], presses) + "\n" +
            key_row(shown, "\"p\" (resume)", latency["resume"], presses) + "\n";
    }
    server.stop();
    return table;
}

// Every press found and the slowest median within `limit` seconds.
std::string key_verdict(const std::string& table, double limit) {
    std::istringstream lines(table);
    double worst = 0;
    int rows = 0, short_rows = 0;
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> cells;
        for (size_t at = 0; (at = line.find('|', at)) != std::string::npos; at++) {
            size_t end = line.find('|', at + 1);
            if (end != std::string::npos) {
                cells.push_back(line.substr(at + 2, end - at - 3));
            }
        }
        int found = 0, asked = 0;
        if (cells.size() < 4 || sscanf(cells[2].c_str(), "%d/%d", &found, &asked) != 2) {
            continue;
        }
        rows++;
        short_rows += found < asked;
        if (cells[3] != "-") {
            worst = std::max(worst, atof(cells[3].c_str()));
        }
    }
    if (!rows) {
        return "no key figures: MISSED";
    }
    return "slowest median " + fixed(worst, 3) + " s (target <= " + fixed(limit, 2) + " s)" +
           (short_rows
                ? ", " + std::to_string(short_rows) + " row(s) with fewer presses found than made"
                : "") +
           ": " + (worst <= limit && !short_rows ? "met" : "MISSED");
}

// --- Through the sound servers. --------------------------------------------------------------

output pulse_output(const sound_server& server, int fragment_ms) {
    return {server.client_env(), true, fragment_ms};
}

sound_server* pulse_server(bench& b) {
    if (b.pulse) {
        return b.pulse.get();
    }
    b.pulse = std::make_unique<sound_server>();
    sound_server& server = *b.pulse;
    server.user = b.user;
    std::string error;
    if (!start_sound_server(server, &error)) {
        say(error);
        exit(1);
    }
    raise_priority({server.pid});
    return &server;
}

pipewire_server* pipewire(bench& b) {
    if (b.pipewire) {
        return b.pipewire.get();
    }
    b.pipewire = std::make_unique<pipewire_server>();
    pipewire_server& server = *b.pipewire;
    server.user = b.user;
    std::string error;
    if (!start_pipewire_server(server, true, &error)) {
        say(error);
        exit(1);
    }
    raise_priority({server.daemon, server.session_manager, server.pulse});
    return &server;
}

void measure_steady_pulse(bench& b) {
    say("steady state, PulseAudio: local MP3 (600 s file), 10 s and 30 s");
    std::string file = fixture(b, "play600.mp3", 600, "-c:a libmp3lame -b:a 128k");
    measure_steady(b, "steady_pulse", "steady_pulse",
                   {"veltramonde", "veltramonde-2048", "ffplay", "mpv", "floor-1024", "floor-2048"},
                   file, pulse_output(*pulse_server(b), 10), 10, 30);
}

// The whole sound stack: the player plus every server process, a 5 s and a 20 s run. The
// recorder takes 100 ms fragments here, so that what it costs the server weighs little.
void measure_stack(bench& b, const std::string& what, const output& out,
                   const std::vector<pid_t>& servers, const std::vector<std::string>& floors) {
    std::vector<std::string> names = {"veltramonde"};
    if (!b.player_before.empty()) {
        names.push_back("veltramonde-before");
    }
    names.insert(names.end(), {"ffplay", "mpv-pulse"});
    std::vector<std::string> with_floors = names;
    with_floors.insert(with_floors.end(), floors.begin(), floors.end());
    std::string file = fixture(b, "play600.mp3", 600, "-c:a libmp3lame -b:a 128k");
    measure_steady(b, what + "_file", what + "_file", with_floors, file, out, 5, 20, servers);
    measure_steady(b, what + "_mp3", what + "_mp3", names, icecast(b)->url(mp3_mount), out, 5, 20,
                   servers);
}

// The graph's quantum while each player plays, as pw-profiler logs it from 3 s on.
void measure_quantum(bench& b, pipewire_server& server, const output& out,
                     const std::vector<std::string>& names) {
    std::string file = fixture(b, "play600.mp3", 600, "-c:a libmp3lame -b:a 128k");
    for (const std::string& name : names) {
        std::vector<unsigned> quanta;
        run_plan plan = stop_after(5, 30);
        plan.meanwhile = [&](const run_moment& m) {
            if (quanta.empty() && m.since_start >= 3) {
                quanta = graph_quanta(server);
                quanta.push_back(0); // measured, even when nothing cycled
            }
        };
        run_one(b, contestant_named(b, name), file, plan, out);
        if (!quanta.empty()) {
            quanta.pop_back();
        }
        figure low, high;
        if (!quanta.empty()) {
            low = value_of(*std::min_element(quanta.begin(), quanta.end()));
            high = value_of(*std::max_element(quanta.begin(), quanta.end()));
        }
        note(b, "stack_pipewire_quantum", name, low);
        note(b, "stack_pipewire_quantum_high", name, high);
        say("  quantum " + name + ": " + fixed(low.value, 0) + "-" + fixed(high.value, 0));
    }
}

// --- The profile and the micro-benchmarks. -----------------------------------------------------

// Where the player's wake-ups and CPU go in steady state: from 7 s after its first sound, each
// thread's voluntary context switches and time on a CPU over 10 s, then perf for 8 s.
std::string profile(bench& b, const output& out, const std::string& shown) {
    std::string file = fixture(b, "play600.mp3", 600, "-c:a libmp3lame -b:a 128k");
    std::vector<thread_count> before, after;
    std::string data = b.work.file("perf-" + shown + ".data");
    run_plan plan = stop_after(30, 60);
    plan.meanwhile = [&](const run_moment& m) {
        if (before.empty() && m.since_sound >= 7) {
            before = thread_counts(m.pid);
        } else if (after.empty() && m.since_sound >= 17) {
            after = thread_counts(m.pid);
            shell("perf record -q -F 1999 -g -p " + std::to_string(m.pid) + " -o '" + data +
                  "' -- sleep 8 >/dev/null 2>&1");
        }
    };
    run_one(b, contestant_named(b, "veltramonde"), file, plan, out);
    std::vector<std::string> rows;
    for (const thread_count& a : after) {
        for (const thread_count& t : before) {
            if (t.tid == a.tid) {
                rows.push_back("| " + a.name + " | " + fixed((a.switches - t.switches) / 10.0, 1) +
                               " | " + fixed((a.ns - t.ns) / 1e7, 2) + " |");
            }
        }
    }
    std::sort(rows.begin(), rows.end());
    std::string text = "Per thread, 10 s of steady play of a local MP3, output " + shown +
                       ":\n\n| thread | wake-ups per s | CPU ms per s |\n|---|---|---|\n";
    for (const std::string& row : rows) {
        text += row + "\n";
    }
    std::string report = shell_output("perf report -i '" + data +
                                      "' --stdio --no-children -g none --sort comm,dso,symbol "
                                      "--percent-limit 2 2>/dev/null | grep -v '^#' | grep -v '^ "
                                      "*$' | sed 's/[ -]*$//' | head -n 25");
    if (!report.empty()) {
        text += "\nperf, 8 s of the same play, own time by thread, library and function (>= 2 %):"
                "\n\n```\n" +
                report + "```\n";
    }
    return text;
}

// --- The desktop bus and HTTPS. ----------------------------------------------------------------

// Start-up, private memory and steady wake-ups with and without a session bus, alternating;
// the bus is the caller's own, so these players run as the caller.
void measure_bus(bench& b) {
    say("the desktop bus: with and without a session bus");
    session_bus bus;
    if (!start_session_bus(bus)) {
        say("no session bus");
        return;
    }
    std::string file = fixture(b, "sine60.mp3", 60, "-c:a libmp3lame -b:a 128k", true);
    alternate(b, "bus", {"no bus", "session bus"}, [&](const std::string& name) {
        contestant c = contestant_named(b, "veltramonde");
        if (name == "session bus") {
            c.env = {bus.env()};
        }
        double private_kib = -1, switches = -1, wakeups = -1;
        run_plan plan = stop_after(8.5, 30);
        plan.user = "-";
        plan.terminal = true;
        plan.meanwhile = [&](const run_moment& m) {
            if (private_kib < 0 && m.since_sound >= 3) {
                private_kib = 0;
                std::ifstream in("/proc/" + std::to_string(m.pid) + "/smaps_rollup");
                for (std::string key; in >> key;) {
                    double kib;
                    if ((key == "Private_Clean:" || key == "Private_Dirty:") && in >> kib) {
                        private_kib += kib;
                    }
                    in.ignore(1 << 20, '\n');
                }
                switches = counts_of({m.pid}).first;
            } else if (wakeups < 0 && m.since_sound >= 8) {
                wakeups = (counts_of({m.pid}).first - switches) / (m.since_sound - 3);
            }
        };
        run_result r = run_one(b, c, file, plan, disk);
        note(b, "bus_start", name, r.ok() ? value_of(r.first_sound) : figure{});
        note(b, "bus_private", name, r.ok() && private_kib > 0 ? value_of(private_kib) : figure{});
        note(b, "bus_wake", name, r.ok() && wakeups > 0 ? value_of(wakeups) : figure{});
        say("  bus " + name + ": " + r.verdict + " " + fixed(r.first_sound, 3) + " s");
    });
    stop_session_bus(bus);
}

// First sound of a live HTTPS stream against the same mount over plain HTTP: Icecast with a TLS
// listen socket (a throwaway authority's certificate, trusted through the test suite's mount
// namespace), and the suite's own TLS server in front of the plain port. As the caller: the
// namespace needs root.
void measure_https(bench& b) {
    say("HTTPS against HTTP");
    test_pki pki;
    icecast_server server;
    std::string error;
    if (!make_test_pki(pki)) {
        say("cannot make the test authority");
        return;
    }
    use_tls_certificate(server, pki.server_file(certificate_kind::good));
    if (!start_icecast(server, &error)) {
        say(error);
        return;
    }
    start_tone_source(server, "/bench.mp3", stream_codec::mp3, 440);
    wait_mount(server, "/bench.mp3");
    tls_server front(pki.server_file(certificate_kind::good), server.port);
    std::map<std::string, std::string> address = {{"http", server.url("/bench.mp3")},
                                                  {"https", server.https_url("/bench.mp3")},
                                                  {"https_front", front.url("/bench.mp3")}};
    alternate(b, "https", {"http", "https", "https_front"}, [&](const std::string& way) {
        run_options options;
        options.args = {address[way]};
        options.input = input_kind::terminal;
        options.binary = b.player;
        trust_test_root(options, pki);
        auto started = steady::now();
        player p(options);
        std::optional<std::chrono::duration<double>> heard = time_to_sound(p, started);
        p.send("q");
        p.wait_code(10s);
        note(b, "https", way, heard ? value_of(heard->count()) : figure{});
        say("  https " + way + ": " + (heard ? fixed(heard->count(), 3) : "no sound"));
    });
    front.stop();
    stop_icecast(server);
}

// --- Tables. -----------------------------------------------------------------------------------

std::string row(const bench& b, const std::string& measure, const std::string& label, int decimals,
                const std::string& target, const std::vector<std::string>& names) {
    std::string text = "| " + label + " |";
    for (const std::string& name : names) {
        text += " " + summary(b, measure, name, decimals) + " |";
    }
    return text + (target.empty() ? "" : " " + target + " |") + "\n";
}

std::string disk_row(const bench& b, const std::string& measure, const std::string& label,
                     int decimals, const std::string& target, bool with_server = true) {
    std::vector<std::string> names = players;
    names.push_back(with_server ? "server" : "-");
    return row(b, measure, label, decimals, target, names);
}

std::string disk_tables(const bench& b) {
    std::string t = "SDL's disk driver:\n\n| measure | veltramonde | ffplay | mpv | alone | target "
                    "for veltramonde |\n|---|---|---|---|---|---|\n";
    auto ffplay_ratio = [&](const std::string& m, double by, const std::string& shown) {
        auto ours = pick(b, m, "veltramonde"), ff = pick(b, m, "ffplay");
        return verdict(ours, scaled(ff, by), "<= " + shown + " x ffplay, ratio " + ratio(ours, ff));
    };
    if (has(b, "steady_file_wake")) {
        t += disk_row(b, "steady_file_wake", "wake-ups per s, steady state, local MP3", 1,
                      verdict(pick(b, "steady_file_wake", "veltramonde"), 60, "<= 60"));
        t += disk_row(b, "steady_mp3_wake", "wake-ups per s, steady state, Icecast MP3", 1,
                      verdict(pick(b, "steady_mp3_wake", "veltramonde"), 60, "<= 60"));
        t += disk_row(b, "steady_file_cpu", "CPU s per audio s, steady state, local MP3", 4,
                      ffplay_ratio("steady_file_cpu", 0.45, "0.45"));
        t += disk_row(b, "steady_mp3_cpu", "CPU s per audio s, steady state, Icecast MP3", 4,
                      ffplay_ratio("steady_mp3_cpu", 0.45, "0.45"));
        t += disk_row(b, "whole_cpu",
                      "CPU s per audio s, whole 30 s run (start-up included), local MP3", 4, "-");
    }
    if (has(b, "cpu")) {
        t += disk_row(b, "cpu", "CPU s per audio s heard, whole 60 s MP3", 4,
                      ffplay_ratio("cpu", 0.6, "0.6"));
    }
    if (has(b, "rss")) {
        t += disk_row(b, "rss", "peak RSS MiB, 30 s of a 600 s MP3", 1,
                      ffplay_ratio("rss", 0.6, "0.6"));
    }
    if (has(b, "bare")) {
        t += disk_row(b, "bare_rss", "peak RSS MiB, start to exit, no input (libraries)", 1, "-");
        t += disk_row(b, "bare", "s from start to exit, no input (loading)", 3, "-");
        t += disk_row(b, "start_file", "s to sound, local MP3 file", 3,
                      verdict(pick(b, "start_file", "veltramonde"), 0.15, "< 0.15 s"));
        auto ours = pick(b, "start_mp3", "veltramonde"), mp = pick(b, "start_mp3", "mpv");
        t += disk_row(b, "start_mp3", "s to sound, Icecast MP3, 64 KiB burst", 3,
                      verdict(ours, std::min(0.3, mp ? *mp / 2 : 0.3),
                              "< 0.3 s and <= 0.5 x mpv, ratio " + ratio(ours, mp)));
        t += disk_row(b, "start_ogg", "s to sound, Icecast Ogg Vorbis, 64 KiB burst", 3, "-");
        t += disk_row(b, "start_aac", "s to sound, Icecast AAC (ADTS), 64 KiB burst", 3, "-");
        t += disk_row(b, "start_noburst", "s to sound, Icecast MP3, burst-size 0", 3,
                      verdict(pick(b, "start_noburst", "veltramonde"), 0.6, "< 0.6 s"));
    }
    if (has(b, "gaps")) {
        t +=
            disk_row(b, "gaps", "silent gaps (>= 10 ms) in 12 s of a steady tone, 8 busy processes",
                     0, verdict(pick(b, "gaps", "veltramonde", true), 0, "none"));
        t += disk_row(b, "gaps_longest", "longest such gap, s", 3, "-");
    }
    if (has(b, "start_paced")) {
        t += disk_row(b, "start_paced",
                      "s to sound, paced server without a burst (MP3 in 0.3 s pieces, +-50 ms)", 3,
                      "-", false);
        t += disk_row(b, "gaps_paced", "gaps (>= 2 ms) in 30 s of tone from the paced server", 0,
                      verdict(pick(b, "gaps_paced", "veltramonde", true), 0, "none"), false);
        t += disk_row(b, "gaps_paced_busy", "the same, 8 busy processes beside", 0,
                      verdict(pick(b, "gaps_paced_busy", "veltramonde", true), 0, "none"), false);
    }
    if (has(b, "recovery")) {
        t += disk_row(b, "recovery", "recovery: s from the Icecast source's return to sound again",
                      3,
                      verdict(pick(b, "recovery", "veltramonde", true), 5.5,
                              "<= 5.5 s (the reconnection schedule's gap then, 4 s, plus 1.5 s)"));
    }
    return t + "\n\"alone\": the server alone (connect to the first audio byte; for recovery, from "
               "the source's new start). Missing: runs that were killed, ended by themselves "
               "before the stop, exited with another status or never sounded; never: no sound "
               "again before the player ended or was stopped 20 s after its first sound.\n";
}

std::string pulse_tables(const bench& b) {
    std::vector<std::string> names = {"veltramonde", "veltramonde-2048", "ffplay",
                                      "mpv",         "floor-1024",       "floor-2048"};
    std::string t = "PulseAudio (null sink, its monitor recorded by parec in 10 ms fragments):\n\n"
                    "| measure | veltramonde | veltramonde, 2048-frame build | ffplay | mpv | SDL "
                    "alone, 1024 frames | SDL alone, 2048 frames | target for veltramonde |\n"
                    "|---|---|---|---|---|---|---|---|\n";
    if (has(b, "steady_pulse_wake")) {
        auto ours = pick(b, "steady_pulse_cpu", "veltramonde");
        t += row(b, "steady_pulse_wake", "wake-ups per s, steady state, local MP3", 1, "report",
                 names);
        t += row(b, "steady_pulse_cpu", "CPU s per audio s, steady state, local MP3", 4,
                 "report; ratio to ffplay " + ratio(ours, pick(b, "steady_pulse_cpu", "ffplay")) +
                     ", to SDL alone " + ratio(ours, pick(b, "steady_pulse_cpu", "floor-1024")),
                 names);
    }
    if (has(b, "gaps_pulse")) {
        t += row(b, "gaps_pulse",
                 "silent gaps (>= 10 ms) in 12 s of a steady tone, 8 busy processes", 0,
                 verdict(pick(b, "gaps_pulse", "veltramonde", true), 0, "none"), names);
        t += row(b, "gaps_pulse_longest", "longest such gap, s", 3, "-", names);
    }
    return t;
}

std::string column_name(const bench& b, const std::string& name) {
    static const std::map<std::string, std::string> names = {
        {"mpv-pulse", "mpv --ao=pulse"},
        {"floor-1024", "SDL alone, its default driver, 1024 frames"},
        {"floor-native", "SDL alone, pipewire backend, 1024 frames"},
        {"floor-pulse100", "SDL alone, 1024 frames, PULSE_LATENCY_MSEC=100"}};
    if (name == "veltramonde-before") {
        return "veltramonde at " + b.before_commit;
    }
    return names.count(name) ? names.at(name) : name;
}

std::string stack_table(const bench& b, const std::string& title, const std::string& what,
                        const std::vector<std::string>& floors) {
    if (!has(b, what + "_file_wake")) {
        return "";
    }
    std::vector<std::string> names = {"veltramonde"};
    if (!b.player_before.empty()) {
        names.push_back("veltramonde-before");
    }
    names.insert(names.end(), {"ffplay", "mpv-pulse"});
    names.insert(names.end(), floors.begin(), floors.end());
    std::string t = title + "\n\n| measure |", rule = "|---|";
    for (const std::string& name : names) {
        t += " " + column_name(b, name) + " |";
        rule += "---|";
    }
    t += "\n" + rule + "\n";
    for (std::string kind : {"file", "mp3"}) {
        std::string label = kind == "file" ? "local MP3" : "Icecast MP3";
        std::string m = what + "_" + kind;
        t += row(b, m + "_wake", "whole stack, wake-ups per s, " + label, 1, "", names);
        t += row(b, m + "_swake", "of which the servers, " + label, 1, "", names);
        t += row(b, m + "_cpu", "whole stack, CPU s per audio s, " + label, 4, "", names);
        t += row(b, m + "_scpu", "of which the servers, " + label, 4, "", names);
    }
    if (what == "stack_pipewire" && has(b, "stack_pipewire_quantum")) {
        t += "| graph quantum while playing, frames at 48 kHz |";
        for (const std::string& name : names) {
            auto low = pick(b, "stack_pipewire_quantum", name);
            auto high = pick(b, "stack_pipewire_quantum_high", name);
            t += " " +
                 (!low || !high   ? std::string("NA")
                  : *low == *high ? fixed(*low, 0)
                                  : fixed(*low, 0) + "-" + fixed(*high, 0)) +
                 " |";
        }
        t += "\n";
    }
    for (std::string kind : {"file", "mp3"}) {
        std::string m = what + "_" + kind + "_wake";
        for (std::string peer : {"ffplay", "mpv-pulse"}) {
            auto ours = pick(b, m, "veltramonde"), theirs = pick(b, m, peer);
            t += "- " +
                 verdict(ours, theirs,
                         "whole-stack wake-ups, " + kind + ", veltramonde <= " + peer) +
                 " (ratio " + ratio(ours, theirs) + ")\n";
        }
    }
    return t;
}

std::string stack_gaps_table(const bench& b) {
    if (!has(b, "gaps_stack_pulse") && !has(b, "gaps_stack_pipewire")) {
        return "";
    }
    auto target = [&](const std::string& m) {
        return verdict(pick(b, m, "veltramonde", true), 0, "");
    };
    auto both = [&](const std::string& label, const std::string& suffix, const std::string& name,
                    int decimals, const std::string& last) {
        return "| " + label + " | " + summary(b, "gaps_stack_pulse" + suffix, name, decimals) +
               " | " + summary(b, "gaps_stack_pipewire" + suffix, name, decimals) + " | " + last +
               " |\n";
    };
    std::string t = "Each player through each server, SDL_AUDIODRIVER unset, 8 busy processes "
                    "beside it, and a real-time thread of the benchmark beside the same processes "
                    "(what the machine does to any process):\n\n"
                    "| measure | PulseAudio | PipeWire | target |\n|---|---|---|---|\n";
    t += both("veltramonde: silent gaps (>= 10 ms) in 12 s of a steady tone", "", "veltramonde", 0,
              "none: PulseAudio " + target("gaps_stack_pulse") + " PipeWire " +
                  target("gaps_stack_pipewire"));
    t += both("veltramonde: longest such gap, s", "_longest", "veltramonde", 3, "-");
    for (const char* peer : {"ffplay", "mpv-pulse"}) {
        t += both(std::string(peer) + ": silent gaps in 12 s", "", peer, 0, "-");
        t += both(std::string(peer) + ": longest such gap, s", "_longest", peer, 3, "-");
    }
    t += both("real-time thread: 5 ms sleeps woken >= 10 ms late in 12 s", "_late", "machine", 0,
              "-");
    t += both("real-time thread: the latest wake-up, s late", "_latest", "machine", 3, "-");
    return t;
}

std::string bus_table(const bench& b) {
    if (!has(b, "bus_start")) {
        return "";
    }
    auto difference = [&](const std::string& m, int decimals, const std::string& unit) {
        auto without = pick(b, m, "no bus"), with = pick(b, m, "session bus");
        return without && with
                   ? (*with >= *without ? "+" : "") + fixed(*with - *without, decimals) + unit
                   : "NA";
    };
    auto without = pick(b, "bus_wake", "no bus"), with = pick(b, "bus_wake", "session bus");
    std::string change =
        without && with ? fixed((*with - *without) / *without * 100, 1) + " %" : "NA";
    if (change[0] != '-' && change != "NA") {
        change = "+" + change;
    }
    auto cells = [&](const std::string& m, int decimals) {
        return summary(b, m, "no bus", decimals) + " | " + summary(b, m, "session bus", decimals);
    };
    return "The desktop bus (" + std::to_string(runs_for(b, "bus")) +
           " rounds, median (min-max)):\n\n| | no bus | session bus | difference "
           "|\n|---|---|---|---|\n"
           "| start-up (s) | " +
           cells("bus_start", 3) + " | " + difference("bus_start", 3, " s") +
           " |\n| private memory (KiB) | " + cells("bus_private", 0) + " | " +
           difference("bus_private", 0, " KiB") + " |\n| wake-ups per second | " +
           cells("bus_wake", 1) + " | " + change + " |\n";
}

std::string https_table(const bench& b) {
    if (!has(b, "https")) {
        return "";
    }
    auto http = pick(b, "https", "http");
    auto difference = [&](const std::string& way) {
        auto m = pick(b, "https", way);
        return http && m ? (*m >= *http ? "+" : "") + fixed((*m - *http) * 1000, 0) + " ms" : "NA";
    };
    return "HTTPS against HTTP (s from the player's start to its first sound, Icecast MP3):\n\n"
           "| http | https (Icecast's TLS) | difference | https (TLS front) | difference |\n"
           "|---|---|---|---|---|\n| " +
           summary(b, "https", "http", 3) + " | " + summary(b, "https", "https", 3) + " | " +
           difference("https") + " | " + summary(b, "https", "https_front", 3) + " | " +
           difference("https_front") + " |\n";
}

// --- Across an impaired link. ------------------------------------------------------------------

// The mobile link's delay and jitter without its random loss, so that the outages alone decide
// and every run meets the same ones.
constexpr link_profile mobile_without_loss{80, 40, 0, 0};

constexpr double link_judged_s = 20; // seconds of tone from the first sound judged for holes

// The link measures' own link and servers, the servers on its servers' side: an Icecast with a
// tone mount without a burst and one with, and a live HLS stream of 2 s segments.
struct link_stations {
    impaired_link link;
    icecast_server icecast;
    live_hls hls;
    std::unique_ptr<http_server> hls_server;
    ~link_stations() {
        hls_server.reset();
        stop_icecast(icecast);
    }
};

// A stream the link measures play, and the outages that `link_outages` makes in each run of it:
// `count` of `length`, the first `first` after the first sound, then every `every`.
struct link_stream {
    const char* name;  // in the measures' names
    const char* label; // in the tables
    const char* mount; // on the link's Icecast; null: the live HLS stream
    duration first, every, length;
    int count;
};
const link_stream link_streams[] = {
    {"noburst", "Icecast MP3, burst-size 0", no_burst_mount, 1s, 5s, 900ms, 3},
    {"burst", "Icecast MP3, 64 KiB burst", mp3_mount, 1s, 5s, 900ms, 3},
    {"hls", "live HLS (AAC, 2 s segments)", nullptr, 3s, 6s, 2s, 2},
};

// `stream`'s address as the player reaches it across the link.
std::string link_url(const link_stations& s, const link_stream& stream) {
    return across_link(s.link, stream.mount ? s.icecast.url(stream.mount)
                                            : s.hls_server->url("/live.m3u8"));
}

// Makes the link with `profile` and starts the servers on its far side; false, with the reason
// in `error`, when something cannot be made.
bool start_link_stations(link_stations& s, const link_profile& profile, std::string* error) {
    if (!make_impaired_link(s.link, profile, error) || !start_icecast(s.icecast, error)) {
        return false;
    }
    start_tone_source(s.icecast, no_burst_mount, stream_codec::mp3, 770);
    start_tone_source(s.icecast, mp3_mount, stream_codec::mp3, 440);
    if (!wait_mount(s.icecast, no_burst_mount) || !wait_mount(s.icecast, mp3_mount)) {
        *error = "the link's Icecast mounts did not come:\n" + s.icecast.log();
        return false;
    }
    // Four segments listed take 8 s: the 64 KiB burst (4 s) has filled meanwhile.
    if (!start_live_hls(s.hls, 440)) {
        *error = "the live HLS stream did not start:\n" + read_file(s.hls.dir.file("ffmpeg.log"));
        return false;
    }
    s.hls_server = std::make_unique<http_server>(serve_folder(s.hls.dir.path));
    return true;
}

// Every stream of `s` for every player, across the link with `profile`, a tone judged for holes
// (tone_hole_spans) over link_judged_s from the first sound; with `outages`, each stream's
// outages in every run. Notes `measure`_<stream>_start, _holes and _longest.
void measure_link(bench& b, link_stations& s, const std::string& measure,
                  const link_profile& profile, bool outages) {
    if (!set_link_profile(s.link, profile)) {
        say("wirefilter refused the link's profile");
        return;
    }
    for (const link_stream& stream : link_streams) {
        say("  " + std::string(stream.label));
        std::string m = measure + "_" + stream.name;
        alternate(b, measure, players, [&](const std::string& name) {
            std::optional<scheduled_outages> running;
            run_plan plan = stop_after(link_judged_s + 1, 60);
            plan.network = s.link.player_side;
            plan.holes_over = link_judged_s;
            if (outages) {
                plan.meanwhile = [&](const run_moment& moment) {
                    if (running || moment.since_sound < 0) {
                        return;
                    }
                    auto heard =
                        steady::now() - std::chrono::duration_cast<steady::duration>(
                                            std::chrono::duration<double>(moment.since_sound));
                    std::vector<link_outage> planned;
                    for (int i = 0; i < stream.count; i++) {
                        planned.push_back({heard + stream.first + stream.every * i, stream.length});
                    }
                    running.emplace(s.link, std::move(planned));
                };
            }
            run_result r = run_one(b, contestant_named(b, name), link_url(s, stream), plan, disk);
            running.reset();
            bool judged = r.ok() && r.holes >= 0;
            note(b, m + "_start", name, r.ok() ? value_of(r.first_sound) : figure{});
            note(b, m + "_holes", name, judged ? value_of(r.holes) : figure{});
            note(b, m + "_longest", name, judged ? value_of(r.longest_hole) : figure{});
            say("  " + m + " " + name + ": " + r.verdict + ", first sound " +
                fixed(r.first_sound, 3) + " s, holes " + std::to_string(r.holes) +
                ", the longest " + fixed(r.longest_hole, 3) + " s");
        });
    }
}

std::string link_table(const bench& b, const std::string& measure, const std::string& title) {
    if (!has(b, measure + "_noburst_start")) {
        return "";
    }
    std::string t = title + "\n\n| measure | veltramonde | ffplay | mpv | target for veltramonde "
                            "|\n|---|---|---|---|---|\n";
    for (const link_stream& stream : link_streams) {
        std::string label = stream.label, m = measure + "_" + stream.name;
        auto ours = pick(b, m + "_start", "veltramonde"), mp = pick(b, m + "_start", "mpv");
        t += row(b, m + "_start", label + ": s to first sound", 3,
                 verdict(ours, mp, "<= mpv, ratio " + ratio(ours, mp)), players);
        t += row(b, m + "_holes", label + ": holes in 20 s from the first sound", 0,
                 verdict(pick(b, m + "_holes", "veltramonde", true), 0, "none"), players);
        t += row(b, m + "_longest", label + ": longest hole, s", 3, "-", players);
    }
    return t + "\nA hole: a run of 3 or more exact zeros, or a stretch within +-16 longer than "
               "10 ms, on either channel (both channels' merged), or a stall of the output: the "
               "disk driver writing nothing for 50 ms or more beyond what it wrote (a player "
               "whose device callback waits for data holds it; ffplay does). Missing: runs "
               "that were killed, ended early, exited with another status or never sounded.\n";
}

// The link measures, on one link and one set of servers made for them.
void measure_links(bench& b) {
    say("across an impaired link: making the namespaces, the link and the servers");
    link_stations s;
    std::string error;
    if (!start_link_stations(s, mobile_link, &error)) {
        say(error);
        return;
    }
    if (due(b, "link")) {
        say("across a mobile link (40 to 120 ms each way, 1 % loss each way)");
        measure_link(b, s, "link", mobile_link, false);
        b.printed.push_back(link_table(
            b, "link",
            "Across an impaired link, mobile (`wirefilter -d 80+40 -l 1`: 40 to 120 ms each way, "
            "1 % of the packets lost at random each way), the servers and the players in network "
            "namespaces of their own; median (min-max) of " +
                std::to_string(runs_for(b, "link")) + " runs, disk driver:"));
    }
    if (due(b, "link_outages")) {
        say("across the same link without its loss, with scheduled outages");
        measure_link(b, s, "link_outages", mobile_without_loss, true);
        b.printed.push_back(link_table(
            b, "link_outages",
            "Scheduled outages on the same link without its random loss (40 to 120 ms each way): "
            "every packet lost both ways for 900 ms at 1, 6 and 11 s after the first sound on "
            "Icecast, for 2 s at 3 and 9 s on live HLS; median (min-max) of " +
                std::to_string(runs_for(b, "link_outages")) + " runs, disk driver:"));
    }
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
    std::string load_before = shell_output("cut -d' ' -f1-3 /proc/loadavg");
    time_t now = time(nullptr);
    char started_at[64];
    strftime(started_at, sizeof started_at, "%Y-%m-%d %H:%M UTC", gmtime(&now));
    auto start = steady::now();

    if (due(b, "cpu")) {
        measure_cpu(b);
    }
    if (due(b, "rss")) {
        measure_rss(b);
    }
    if (due(b, "start")) {
        measure_start(b);
    }
    if (due(b, "steady")) {
        measure_steady_disk(b);
    }
    if (due(b, "recovery")) {
        measure_recovery(b);
    }
    if (due(b, "gaps")) {
        say("silent gaps in a steady tone, 8 busy processes, disk driver");
        measure_gaps(b, "gaps", "gaps", players, disk);
    }
    if (due(b, "paced")) {
        measure_paced(b);
    }
    auto keys_of = [&](const std::string& title, const std::string& table, double limit) {
        std::string text = title + "\n\n" + table;
        if (limit > 0) {
            text += "\n" + key_verdict(table, limit) + "\n";
        }
        b.printed.push_back(text);
    };
    if (due(b, "keys")) {
        say("key-to-ear latency, disk driver");
        keys_of("Key-to-ear latency, disk driver (target <= 0.25 s):",
                key_table(b, "keys", b.player, disk), 0.25);
        keys_of(
            "The same for mpv (its keys \"9\" and \"p\"; ffplay without a window takes no keys):",
            key_table(b, "keys", b.player, disk, true), 0);
    }
    if (due(b, "steady_pulse")) {
        measure_steady_pulse(b);
    }
    if (due(b, "gaps_pulse")) {
        say("silent gaps in a steady tone, 8 busy processes, PulseAudio");
        measure_gaps(b, "gaps_pulse", "gaps_pulse",
                     {"veltramonde", "veltramonde-2048", "ffplay", "mpv"},
                     pulse_output(*pulse_server(b), 10));
    }
    if (due(b, "keys_pulse")) {
        say("key-to-ear latency, PulseAudio, 1024 and 2048 frames");
        output out = pulse_output(*pulse_server(b), 10);
        keys_of("Key-to-ear latency, PulseAudio, 1024 frames (target <= 0.30 s):",
                key_table(b, "keys_pulse", b.player, out), 0.30);
        keys_of("Key-to-ear latency, PulseAudio, 2048-frame build (for comparison):",
                key_table(b, "keys_pulse", b.player_2048, out), 0);
        keys_of("Key-to-ear latency, PulseAudio, mpv:",
                key_table(b, "keys_pulse", b.player, out, true), 0);
    }
    std::string keys_stack_pulse, keys_stack_pipewire;
    if (due(b, "keys_stack")) {
        say("key-to-ear latency, PulseAudio, SDL_AUDIODRIVER unset");
        keys_stack_pulse = key_table(b, "keys_stack", b.player, pulse_output(*pulse_server(b), 10));
    }
    if (due(b, "gaps_stack")) {
        say("silent gaps in a steady tone, 8 busy processes, PulseAudio, SDL_AUDIODRIVER unset");
        measure_gaps(b, "gaps_stack_pulse", "gaps_stack", {"veltramonde", "ffplay", "mpv-pulse"},
                     pulse_output(*pulse_server(b), 100), 5, true);
    }
    if (due(b, "stack_pulse")) {
        say("whole stack, PulseAudio: local MP3 and Icecast MP3, 5 s and 20 s");
        measure_stack(b, "stack_pulse", pulse_output(*pulse_server(b), 100), {pulse_server(b)->pid},
                      {"floor-1024", "floor-pulse100"});
    }
    if (due(b, "stack_pipewire") || due(b, "gaps_stack") || due(b, "keys_stack")) {
        pipewire_server& pw = *pipewire(b);
        output out{pw.client_env(), true, 100};
        std::vector<pid_t> servers = {pw.daemon, pw.session_manager, pw.pulse};
        if (due(b, "stack_pipewire")) {
            say("whole stack, PipeWire: local MP3 and Icecast MP3, 5 s and 20 s");
            std::vector<std::string> names = {"veltramonde"};
            if (!b.player_before.empty()) {
                names.push_back("veltramonde-before");
            }
            names.insert(names.end(), {"ffplay", "mpv-pulse", "floor-1024", "floor-native"});
            measure_quantum(b, pw, out, names);
            measure_stack(b, "stack_pipewire", out, servers, {"floor-1024", "floor-native"});
        }
        if (due(b, "gaps_stack")) {
            say("silent gaps in a steady tone, 8 busy processes, PipeWire");
            measure_gaps(b, "gaps_stack_pipewire", "gaps_stack",
                         {"veltramonde", "ffplay", "mpv-pulse"}, out, 5, true);
        }
        if (due(b, "keys_stack")) {
            say("key-to-ear latency, PipeWire");
            // The key measure compares what it records with what it sent, frame for frame: the
            // graph runs at the player's 44100 Hz meanwhile, so that nothing is resampled.
            force_rate(pw, 44100);
            keys_stack_pipewire = key_table(b, "keys_stack", b.player, {out.env, true, 50});
            force_rate(pw, 0);
        }
    }
    std::string profiles;
    if (due(b, "profile")) {
        say("profile: per-thread wake-ups and CPU over 10 s of steady play, then perf");
        profiles = profile(b, disk, "disk") + "\n" +
                   profile(b, pulse_output(*pulse_server(b), 10), "pulse");
    }
    if (due(b, "bus")) {
        measure_bus(b);
    }
    if (due(b, "https")) {
        measure_https(b);
    }
    if (due(b, "link") || due(b, "link_outages")) {
        measure_links(b);
    }
    std::string micro;
    if (due(b, "micro") && !b.micro.empty()) {
        say("micro-benchmarks");
        micro = shell_output("'" + b.micro +
                             "' --benchmark_min_time=0.5 2>/dev/null | grep -E "
                             "'^[a-z_]+(/[0-9]+)? '");
    }

    if (b.icecast) {
        stop_icecast(*b.icecast);
    }
    if (b.pulse) {
        stop_sound_server(*b.pulse);
    }
    if (b.pipewire) {
        stop_pipewire_server(*b.pipewire);
    }
    std::string runs_text = "RUNS=" + std::to_string(b.runs);
    for (char** e = environ; *e; e++) {
        if (std::string_view(*e).starts_with("RUNS_")) {
            runs_text += " " + std::string(*e);
        }
    }
    auto line = [](const std::string& command) {
        std::string text = shell_output(command);
        return text.substr(0, text.find('\n'));
    };
    load_before = load_before.substr(0, load_before.find('\n'));
    std::string load_after = line("cut -d' ' -f1-3 /proc/loadavg");
    std::string cpu = line("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'");
    std::string kernel = line("uname -r");
    printf("\nMachine: %ld cores, %s, Linux %s; load average %s at the start, %s at the end; %s, "
           "about %d min; %s; players run as %s, alternating.\n",
           sysconf(_SC_NPROCESSORS_ONLN), cpu.c_str(), kernel.c_str(), load_before.c_str(),
           load_after.c_str(), started_at, static_cast<int>(seconds_since(start) / 60 + 0.5),
           runs_text.c_str(), b.user.empty() ? "the caller" : b.user.c_str());
    auto section = [](const std::string& text) {
        if (!text.empty()) {
            printf("\n%s", text.c_str());
        }
    };
    for (const char* m :
         {"cpu", "rss", "bare", "steady_file_wake", "gaps", "recovery", "start_paced"}) {
        if (has(b, m)) {
            section(disk_tables(b));
            break;
        }
    }
    if (has(b, "steady_pulse_wake") || has(b, "gaps_pulse")) {
        section(pulse_tables(b));
    }
    for (const std::string& text : b.printed) {
        section(text);
    }
    section(stack_table(b,
                        "Whole sound stack, PulseAudio (player plus the pulseaudio process; steady "
                        "state, 20 s minus 5 s runs):",
                        "stack_pulse", {"floor-1024", "floor-pulse100"}));
    section(stack_table(b,
                        "Whole sound stack, PipeWire (player plus pipewire, wireplumber and "
                        "pipewire-pulse; steady state, 20 s minus 5 s runs):",
                        "stack_pipewire", {"floor-1024", "floor-native"}));
    section(stack_gaps_table(b));
    if (!keys_stack_pulse.empty()) {
        section("Key-to-ear latency, PulseAudio, SDL_AUDIODRIVER unset (target <= 0.30 s):\n\n" +
                keys_stack_pulse + "\n" + key_verdict(keys_stack_pulse, 0.30) + "\n");
    }
    if (!keys_stack_pipewire.empty()) {
        section("Key-to-ear latency, PipeWire, SDL_AUDIODRIVER unset (target <= 0.30 s):\n\n" +
                keys_stack_pipewire + "\n" + key_verdict(keys_stack_pipewire, 0.30) + "\n");
    }
    section(profiles);
    section(bus_table(b));
    section(https_table(b));
    if (!micro.empty()) {
        section("Micro-benchmarks (Google Benchmark; time and CPU per iteration):\n\n```\n" +
                micro + "```\n");
    }
    if (getenv("KEEP") && std::string(getenv("KEEP")) == "1") {
        std::string kept = b.work.path + "-kept";
        shell("cp -a '" + b.work.path + "' '" + kept + "'");
        say("work folder kept: " + kept);
    }
    return 0;
}
