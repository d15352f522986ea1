// Steady playback and gaps beside busy processes.
#include "steady_measures.h"

#include "process_figures.h"
#include "servers.h"

namespace compare {

// Plays inputs through each player to find what steady playback costs and how often the sound
// drops out, and turns the PulseAudio figures into a table. measure_steady and measure_gaps do the
// work for a given output and list of names; the disk and PulseAudio functions choose input,
// output, names and keys for them. Results travel through b.figures: a measure notes them under a
// key and a player's name, and the table code looks up the same strings later. A key or name
// changed on one side must therefore change on the other, and tables come after the measures.
void measure_steady(bench& b, const std::string& what, const std::string& runs_key,
                    const std::vector<std::string>& names, const std::string& input,
                    const output& out, double short_s, double long_s,
                    const std::vector<pid_t>& servers, bool with_rss) {
    alternate(b, runs_key, names, [&](const std::string& name) {
        contestant c = contestant_named(b, name);
        // Each run is bracketed by two snapshots of the servers' running totals. cc follows bb at
        // once: bb closes the short run, cc opens the long one.
        auto a = counts_of(servers);
        run_result s = run_one(b, c, input, stop_after(short_s, short_s + 30), out);
        auto bb = counts_of(servers), cc = counts_of(servers);
        run_result l = run_one(b, c, input, stop_after(long_s, long_s + 30), out);
        auto d = counts_of(servers);
        // Start-up and stop cost about the same in both runs, so subtracting cancels them: 0.5 s
        // of CPU at start plus 10 s and 30 s of playing leaves the cost of 20 s of playing.
        double wall = l.wall - s.wall, heard = l.heard - s.heard;
        // wall and heard are divisors below. When one is not positive, the quotient is still
        // computed as a double, but put notes an empty figure in its place.
        bool ok = s.ok() && l.ok() && wall > 0 && heard > 0;
        // Growth in the long run less growth in the short one: 900 switches against 300 leave 600,
        // which over 20 s is 30 per second.
        double sw = (d.first - cc.first) - (bb.first - a.first);
        double sc = (d.second - cc.second) - (bb.second - a.second);
        double pw = l.nvcsw - s.nvcsw, pc = l.cpu - s.cpu;
        auto put = [&](const std::string& key, double v) {
            note(b.figures, what + key, name, ok ? value_of(v) : figure{});
        };
        put("_wake", (pw + sw) / wall);
        put("_cpu", (pc + sc) / heard);
        if (!servers.empty()) {
            put("_swake", sw / wall);
            put("_scpu", sc / heard);
        }
        // These come from the long run alone, so start-up is included and a failed short run does
        // not lose them. Their keys lack `what`, so a second measure with with_rss would add to
        // the same figures.
        if (with_rss) {
            note(b.figures, "rss", name, l.ok() ? value_of(l.maxrss_mib) : figure{});
            note(b.figures, "whole_cpu", name,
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
    // No server pids are given, so Icecast's own work is not in these figures.
    measure_steady(b, "steady_mp3", "steady", players, icecast(b)->url(mp3_mount), disk, 10, 30);
}

void measure_gaps(bench& b, const std::string& what, const std::string& runs_key,
                  const std::vector<std::string>& names, const output& out, int otherwise_runs,
                  bool floor) {
    std::string tone = fixture(b, "tone.mp3", 120, "-c:a libmp3lame -b:a 192k", true);
    // The load surrounds the whole alternation, so the players of all rounds compete with the same
    // busy processes.
    beside_busy_processes(b, [&] {
        alternate(
            b, runs_key, names,
            [&](const std::string& name) {
                run_result r = run_one(b, contestant_named(b, name), tone, stop_after(12, 40), out);
                // A failed run leaves an empty figure, not 0, which would read as a run without
                // gaps.
                note(b.figures, what, name, r.ok() ? value_of(r.gaps) : figure{});
                note(b.figures, what + "_longest", name,
                     r.ok() ? value_of(r.longest_gap) : figure{});
                say("  " + what + " " + name + ": " + r.verdict + " " + std::to_string(r.gaps) +
                    " gaps");
                // Testing for the first name takes the machine's delays once per round, for the
                // same 12 s as a player's run.
                if (floor && name == names.front()) {
                    wake_delays d = real_time_wake_delays(12);
                    note(b.figures, what + "_late", "machine", value_of(d.late));
                    note(b.figures, what + "_latest", "machine", value_of(d.latest_s));
                    say("  " + what + " real-time thread: " + std::to_string(d.late) +
                        " wake-ups >= 10 ms late, the latest " + fixed(d.latest_s, 3) + " s");
                }
            },
            otherwise_runs);
    });
}

void measure_gaps_disk(bench& b) {
    say("silent gaps in a steady tone, 8 busy processes, disk driver");
    measure_gaps(b, "gaps", "gaps", players, disk);
}

void measure_gaps_pulse(bench& b) {
    say("silent gaps in a steady tone, 8 busy processes, PulseAudio");
    measure_gaps(b, "gaps_pulse", "gaps_pulse",
                 {"veltramonde", "veltramonde-2048", "ffplay", "mpv"},
                 pulse_output(*pulse_server(b), 10));
}

void measure_steady_pulse(bench& b) {
    say("steady state, PulseAudio: local MP3 (600 s file), 10 s and 30 s");
    std::string file = fixture(b, "play600.mp3", 600, "-c:a libmp3lame -b:a 128k");
    // The floor names are SDL alone. The server's pids are not passed, so its CPU and wake-ups
    // stay out.
    measure_steady(b, "steady_pulse", "steady_pulse",
                   {"veltramonde", "veltramonde-2048", "ffplay", "mpv", "floor-1024", "floor-2048"},
                   file, pulse_output(*pulse_server(b), 10), 10, 30);
}

std::string pulse_table(const bench& b) {
    if (!has(b.figures, "steady_pulse_wake") && !has(b.figures, "gaps_pulse")) {
        return "";
    }
    // The order must match the columns of the header below. The gap measure does not run the floor
    // names, so they have no figures in those rows.
    std::vector<std::string> names = {"veltramonde", "veltramonde-2048", "ffplay",
                                      "mpv",         "floor-1024",       "floor-2048"};
    std::string t = "PulseAudio (null sink, its monitor recorded by parec in 10 ms fragments):\n\n"
                    "| measure | veltramonde | veltramonde, 2048-frame build | ffplay | mpv | SDL "
                    "alone, 1024 frames | SDL alone, 2048 frames | target for veltramonde |\n"
                    "|---|---|---|---|---|---|---|---|\n";
    // The wake-up key stands for the CPU row too, since measure_steady notes both for each name.
    if (has(b.figures, "steady_pulse_wake")) {
        auto ours = pick(b.figures, "steady_pulse_cpu", "veltramonde");
        t += row(b.figures, "steady_pulse_wake", "wake-ups per s, steady state, local MP3", 1,
                 "report", names);
        t +=
            row(b.figures, "steady_pulse_cpu", "CPU s per audio s, steady state, local MP3", 4,
                "report; ratio to ffplay " +
                    ratio(ours, pick(b.figures, "steady_pulse_cpu", "ffplay")) + ", to SDL alone " +
                    ratio(ours, pick(b.figures, "steady_pulse_cpu", "floor-1024")),
                names);
    }
    if (has(b.figures, "gaps_pulse")) {
        t += row(b.figures, "gaps_pulse",
                 "silent gaps (>= 10 ms) in 12 s of a steady tone, 8 busy processes", 0,
                 verdict(pick(b.figures, "gaps_pulse", "veltramonde", true), 0, "none"), names);
        t += row(b.figures, "gaps_pulse_longest", "longest such gap, s", 3, "-", names);
    }
    return t;
}

} // namespace compare
