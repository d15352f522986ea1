// The whole sound stack through PulseAudio and PipeWire.
#include "stack_measures.h"

#include "players.h"
#include "servers.h"
#include "steady_measures.h"

#include <algorithm>
#include <map>

namespace compare {

namespace {

// Through PipeWire's pulse server, its monitor recorded in 100 ms fragments.
output pipewire_output(const pipewire_server& server) {
    return {server.client_env(), true, 100};
}

// The whole sound stack: the player plus every server process, a 5 s and a 20 s run. The
// recorder takes 100 ms fragments here, so that what it costs the server weighs little.
void measure_stack(bench& b, const std::string& what, const output& out,
                   const std::vector<pid_t>& servers, const std::vector<std::string>& floors) {
    // stack_table builds its columns from the same names in the same order; a player added here
    // needs a column there too.
    std::vector<std::string> names = {"veltramonde"};
    if (!b.player_before.empty()) {
        names.push_back("veltramonde-before");
    }
    names.insert(names.end(), {"ffplay", "mpv-pulse"});
    // The floors take part in the local-file pass only, so this pass leaves no Icecast figures for
    // their columns.
    std::vector<std::string> with_floors = names;
    with_floors.insert(with_floors.end(), floors.begin(), floors.end());
    // At 600 s the file far outlasts the 20 s run, so steady playback is not cut off by its end.
    // measure_quantum asks for the same name and settings, and whichever comes second reuses the
    // file.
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
        // Each player is stopped 5 s after its first sound, or 30 s after its start if that sound
        // does not come.
        run_plan plan = stop_after(5, 30);
        // Called at every poll of the run, so an empty quanta serves as the sign that the graph
        // has not been logged yet. The 3 s count from the player's start, not from its first
        // sound.
        plan.meanwhile = [&](const run_moment& m) {
            if (quanta.empty() && m.since_start >= 3) {
                quanta = graph_quanta(server);
                quanta.push_back(0); // measured, even when nothing cycled
            }
        };
        run_one(b, contestant_named(b, name), file, plan, out);
        // Takes the marker off again, since it would otherwise be the minimum every time. {1024,
        // 2048, 0} becomes {1024, 2048}; a lone 0 leaves the list empty, and low and high keep
        // their defaults.
        if (!quanta.empty()) {
            quanta.pop_back();
        }
        figure low, high;
        if (!quanta.empty()) {
            low = value_of(*std::min_element(quanta.begin(), quanta.end()));
            high = value_of(*std::max_element(quanta.begin(), quanta.end()));
        }
        // The lowest and highest quantum go under separate measure names, which stack_table reads
        // back as a pair.
        note(b.figures, "stack_pipewire_quantum", name, low);
        note(b.figures, "stack_pipewire_quantum_high", name, high);
        say("  quantum " + name + ": " + fixed(low.value, 0) + "-" + fixed(high.value, 0));
    }
}

std::string column_name(const bench& b, const std::string& name) {
    static const std::map<std::string, std::string> names = {
        {"mpv-pulse", "mpv --ao=pulse"},
        {"floor-1024", "SDL alone, its default driver, 1024 frames"},
        {"floor-native", "SDL alone, pipewire backend, 1024 frames"},
        {"floor-pulse100", "SDL alone, 1024 frames, PULSE_LATENCY_MSEC=100"}};
    // Handled apart from the fixed map because this title depends on the commit held in b. Names
    // without an entry, such as "ffplay", are returned unchanged.
    if (name == "veltramonde-before") {
        return "veltramonde at " + b.before_commit;
    }
    return names.count(name) ? names.at(name) : name;
}

std::string stack_table(const bench& b, const std::string& title, const std::string& what,
                        const std::vector<std::string>& floors) {
    // The wake-ups of the local-file pass stand for the whole measure: without them there is no
    // table, not one full of blanks.
    if (!has(b.figures, what + "_file_wake")) {
        return "";
    }
    std::vector<std::string> names = {"veltramonde"};
    if (!b.player_before.empty()) {
        names.push_back("veltramonde-before");
    }
    names.insert(names.end(), {"ffplay", "mpv-pulse"});
    names.insert(names.end(), floors.begin(), floors.end());
    // The heading and the rule below it grow in the same loop, so they keep the same number of
    // columns as the rows, which take the same names.
    std::string t = title + "\n\n| measure |", rule = "|---|";
    for (const std::string& name : names) {
        t += " " + column_name(b, name) + " |";
        rule += "---|";
    }
    t += "\n" + rule + "\n";
    // The two kinds match the suffixes that measure_stack gives its passes: "stack_pulse" and
    // "mp3" lead to "stack_pulse_mp3_wake", for example.
    for (std::string kind : {"file", "mp3"}) {
        std::string label = kind == "file" ? "local MP3" : "Icecast MP3";
        std::string m = what + "_" + kind;
        t += row(b.figures, m + "_wake", "whole stack, wake-ups per s, " + label, 1, "", names);
        t += row(b.figures, m + "_swake", "of which the servers, " + label, 1, "", names);
        t += row(b.figures, m + "_cpu", "whole stack, CPU s per audio s, " + label, 4, "", names);
        t += row(b.figures, m + "_scpu", "of which the servers, " + label, 4, "", names);
    }
    // Only PipeWire has a quantum measure. It is checked separately, as the steady figures can
    // exist without it.
    if (what == "stack_pipewire" && has(b.figures, "stack_pipewire_quantum")) {
        t += "| graph quantum while playing, frames at 48 kHz |";
        for (const std::string& name : names) {
            auto low = pick(b.figures, "stack_pipewire_quantum", name);
            auto high = pick(b.figures, "stack_pipewire_quantum_high", name);
            // Equal ends print once: 1024 and 1024 give "1024", while 1024 and 2048 give
            // "1024-2048". If either end is missing, the cell is "NA".
            t += " " +
                 (!low || !high   ? std::string("NA")
                  : *low == *high ? fixed(*low, 0)
                                  : fixed(*low, 0) + "-" + fixed(*high, 0)) +
                 " |";
        }
        t += "\n";
    }
    // Only wake-ups get a verdict, once per kind and peer, so four lines follow the table. The CPU
    // figures are shown without one.
    for (std::string kind : {"file", "mp3"}) {
        std::string m = what + "_" + kind + "_wake";
        for (std::string peer : {"ffplay", "mpv-pulse"}) {
            auto ours = pick(b.figures, m, "veltramonde"), theirs = pick(b.figures, m, peer);
            t += "- " +
                 verdict(ours, theirs,
                         "whole-stack wake-ups, " + kind + ", veltramonde <= " + peer) +
                 " (ratio " + ratio(ours, theirs) + ")\n";
        }
    }
    return t;
}

} // namespace

void measure_stack_pulse(bench& b) {
    say("whole stack, PulseAudio: local MP3 and Icecast MP3, 5 s and 20 s");
    // Both calls of pulse_server return the same instance, so the order in which the arguments are
    // evaluated does not matter.
    measure_stack(b, "stack_pulse", pulse_output(*pulse_server(b), 100), {pulse_server(b)->pid},
                  {"floor-1024", "floor-pulse100"});
}

void measure_stack_pipewire(bench& b) {
    say("whole stack, PipeWire: local MP3 and Icecast MP3, 5 s and 20 s");
    pipewire_server& pw = *pipewire(b);
    std::vector<std::string> names = {"veltramonde"};
    if (!b.player_before.empty()) {
        names.push_back("veltramonde-before");
    }
    // The floors belong in this list as well: stack_table has a column for each, and one left out
    // would read "NA" in the quantum row.
    names.insert(names.end(), {"ffplay", "mpv-pulse", "floor-1024", "floor-native"});
    output out = pipewire_output(pw);
    measure_quantum(b, pw, out, names);
    // All three processes are counted as servers, because the work of playing through PipeWire's
    // pulse server is spread over them.
    measure_stack(b, "stack_pipewire", out, {pw.daemon, pw.session_manager, pw.pulse},
                  {"floor-1024", "floor-native"});
}

void measure_gaps_stack(bench& b) {
    say("silent gaps in a steady tone, 8 busy processes, PulseAudio, SDL_AUDIODRIVER unset");
    measure_gaps(b, "gaps_stack_pulse", "gaps_stack", {"veltramonde", "ffplay", "mpv-pulse"},
                 pulse_output(*pulse_server(b), 100), 5, true);
    // An interrupted first pass ends the measure before PipeWire is requested, so that server is
    // not started just for this. stack_gaps_table needs only one of the two passes to print.
    if (cut_short) {
        return;
    }
    say("silent gaps in a steady tone, 8 busy processes, PipeWire");
    measure_gaps(b, "gaps_stack_pipewire", "gaps_stack", {"veltramonde", "ffplay", "mpv-pulse"},
                 pipewire_output(*pipewire(b)), 5, true);
}

std::string stack_pulse_table(const bench& b) {
    // The prefix and the floors must be those measure_stack_pulse passes on; a different prefix
    // would find no figures, and a different floor would get a column without any.
    return stack_table(b,
                       "Whole sound stack, PulseAudio (player plus the pulseaudio process; steady "
                       "state, 20 s minus 5 s runs):",
                       "stack_pulse", {"floor-1024", "floor-pulse100"});
}

std::string stack_pipewire_table(const bench& b) {
    return stack_table(b,
                       "Whole sound stack, PipeWire (player plus pipewire, wireplumber and "
                       "pipewire-pulse; steady state, 20 s minus 5 s runs):",
                       "stack_pipewire", {"floor-1024", "floor-native"});
}

std::string stack_gaps_table(const bench& b) {
    // Either server's figures are enough for the table, so a run with just one of them still gets
    // its report.
    if (!has(b.figures, "gaps_stack_pulse") && !has(b.figures, "gaps_stack_pipewire")) {
        return "";
    }
    // The limit is 0, so a single gap is enough to miss the target.
    auto target = [&](const std::string& m) {
        return verdict(pick(b.figures, m, "veltramonde", true), 0, "");
    };
    // Builds one row across both servers by adding the suffix to each prefix: "_longest" reads
    // "gaps_stack_pulse_longest" and "gaps_stack_pipewire_longest". An empty suffix reads the gap
    // count itself.
    auto both = [&](const std::string& label, const std::string& suffix, const std::string& name,
                    int decimals, const std::string& last) {
        return "| " + label + " | " +
               summary(b.figures, "gaps_stack_pulse" + suffix, name, decimals) + " | " +
               summary(b.figures, "gaps_stack_pipewire" + suffix, name, decimals) + " | " + last +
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
    // The peers are there for comparison, so their target column holds a dash instead of a
    // verdict.
    for (const char* peer : {"ffplay", "mpv-pulse"}) {
        t += both(std::string(peer) + ": silent gaps in 12 s", "", peer, 0, "-");
        t += both(std::string(peer) + ": longest such gap, s", "_longest", peer, 3, "-");
    }
    // These figures are filed under "machine" rather than a player. Late wake-ups here mean that
    // the machine itself held up even a real-time thread, so gaps in the rows above need not be
    // the player's doing.
    t += both("real-time thread: 5 ms sleeps woken >= 10 ms late in 12 s", "_late", "machine", 0,
              "-");
    t += both("real-time thread: the latest wake-up, s late", "_latest", "machine", 3, "-");
    return t;
}

} // namespace compare
