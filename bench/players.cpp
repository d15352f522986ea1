// Running the players: one run watched and measured, and runs taking turns.
#include "players.h"

#include "e2e/harness.h"
#include "e2e/impaired_link.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace compare {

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

std::string resolved(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return program;
    }
    std::string found = shell_output("command -v '" + program + "'");
    return found.substr(0, found.find('\n'));
}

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

run_plan stop_after(double sound_s, double timeout_s, double gap_ms) {
    run_plan plan;
    plan.stop_after_sound = sound_s;
    plan.timeout = timeout_s;
    plan.gap_ms = gap_ms;
    return plan;
}

namespace {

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

} // namespace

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
                double length = static_cast<double>(hole.frames) / output_rate;
                r.longest_hole = std::max(r.longest_hole, length);
                r.hole_times.push_back(
                    {static_cast<double>(hole.start - first) / output_rate, length});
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
                    r.hole_times.push_back({before.at - r.first_sound, stall});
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
               const std::function<void(const std::string&)>& body, int otherwise) {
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
            note(b.figures, as, shown, r.ok() ? value_of(r.*field) : figure{});
        }
        say("  " + measure + " " + name + ": " + r.verdict + " cpu " + fixed(r.cpu, 3) +
            " s, first sound " + fixed(r.first_sound, 3) + " s, gaps " + std::to_string(r.gaps));
    });
}

} // namespace compare
