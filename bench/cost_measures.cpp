// CPU and memory, the profile, the micro-benchmarks.
#include "cost_measures.h"

#include "players.h"
#include "process_figures.h"
#include "servers.h"

#include <algorithm>

namespace compare {

// Plays generated MP3s through the players and gathers what that costs, all of it kept in the one
// bench passed around. The CPU measure notes a figure per run in the bench's book, while the
// profile and the micro-benchmarks leave finished Markdown or raw text in the bench. The two
// section functions only read that text back, so the matching measure has to run first on the same
// bench.
void measure_cpu(bench& b) {
    say("CPU per audio second heard: 60 s MP3 in real time");
    std::string input = fixture(b, "play60.mp3", 60, "-c:a libmp3lame -b:a 128k");
    alternate(b, "cpu", players, [&](const std::string& name) {
        run_result r = run_one(b, contestant_named(b, name), input, stop_after(61, 90), disk);
        // A failed or soundless run is still noted, as a default figure that counts as missing,
        // and the check on heard keeps the division off zero. 1.5 s of CPU for 60 s heard gives
        // 0.025.
        note(b.figures, "cpu", name, r.ok() && r.heard > 0 ? value_of(r.cpu / r.heard) : figure{});
        say("  cpu " + name + ": " + r.verdict + " " + fixed(r.cpu, 3) + " s");
    });
}

void measure_rss(bench& b) {
    say("peak RSS: 30 s of a 600 s MP3");
    std::string input = fixture(b, "play600.mp3", 600, "-c:a libmp3lame -b:a 128k");
    simple_measure(b, "rss", "rss", players, input, stop_after(30, 60), disk,
                   {{"rss", &run_result::maxrss_mib}});
}

namespace {

// Where the player's wake-ups and CPU go in steady state: from 7 s after its first sound, each
// thread's voluntary context switches and time on a CPU over 10 s, then perf for 8 s.
std::string profile_of(bench& b, const output& out, const std::string& shown) {
    std::string file = fixture(b, "play600.mp3", 600, "-c:a libmp3lame -b:a 128k");
    std::vector<thread_count> before, after;
    std::string data = b.work.file("perf-" + shown + ".data");
    run_plan plan = stop_after(30, 60);
    plan.meanwhile = [&](const run_moment& m) {
        // An empty vector means "not sampled yet", so each sample is taken once it has threads to
        // show. Any moment past 17 s is also past 7 s, so the second sample cannot come before the
        // first.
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
                // Both divisors assume the 10 s between the two samples: 123 switches become 12.3
                // per second, and 50,000,000 ns become 5.00 ms per second (1e6 ns per ms, times 10
                // s). Threads are paired by id, so one present in only one sample gets no row.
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
    // The filters drop perf's comment and blank lines and trailing blanks or dashes, then keep 25
    // lines at most. Errors are discarded, so a failed report comes back empty and its section is
    // left out.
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

} // namespace

void measure_profile(bench& b) {
    say("profile: per-thread wake-ups and CPU over 10 s of steady play, then perf");
    b.profile = profile_of(b, disk, "disk") + "\n" +
                profile_of(b, pulse_output(*pulse_server(b), 10), "pulse");
}

void measure_micro(bench& b) {
    if (b.micro.empty()) {
        return;
    }
    say("micro-benchmarks");
    // Keeps only result lines: a lower-case name, at most one numeric argument, then a space.
    // "parse/512 " passes; the capitalised column header, the dashed rules and a name such as
    // "parse/8/2" do not.
    b.micro_output = shell_output("'" + b.micro +
                                  "' --benchmark_min_time=0.5 2>/dev/null | grep -E "
                                  "'^[a-z_]+(/[0-9]+)? '");
}

std::string profile_section(const bench& b) {
    return b.profile;
}

std::string micro_section(const bench& b) {
    if (b.micro_output.empty()) {
        return "";
    }
    return "Micro-benchmarks (Google Benchmark; time and CPU per iteration):\n\n```\n" +
           b.micro_output + "```\n";
}

} // namespace compare
