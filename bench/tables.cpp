// The report's tables in print order, and the disk driver's table of several measures.
#include "tables.h"

#include "bus_https_measures.h"
#include "cost_measures.h"
#include "key_measures.h"
#include "link_measures.h"
#include "players.h"
#include "stack_measures.h"
#include "steady_measures.h"

#include <algorithm>

namespace compare {

namespace {

// A row of the disk driver's table: the players, then the server alone (or "-").
std::string disk_row(const figure_book& book, const std::string& measure, const std::string& label,
                     int decimals, const std::string& target, bool with_server = true) {
    // The order of `players` must match the header in disk_table. No measure here notes figures
    // under "-"; it keeps the last column in place when there is no server to show.
    std::vector<std::string> names = players;
    names.push_back(with_server ? "server" : "-");
    return row(book, measure, label, decimals, target, names);
}

} // namespace

// Builds the table in groups, each added when its key has figures, so a partial run gives a
// shorter table under the same header.
std::string disk_table(const bench& b) {
    bool any = false;
    // These are the keys that open the groups below. A new group needs its key here too, or a run
    // of that measure alone would print nothing.
    for (const char* m :
         {"cpu", "rss", "bare", "steady_file_wake", "gaps", "recovery", "start_paced"}) {
        any = any || has(b.figures, m);
    }
    if (!any) {
        return "";
    }
    std::string t = "SDL's disk driver:\n\n| measure | veltramonde | ffplay | mpv | alone | target "
                    "for veltramonde |\n|---|---|---|---|---|---|\n";
    // `by` sets the limit and `shown` is the same number as text, so change them together. With
    // ffplay at 0.0200 and `by` 0.45 the limit is 0.0090; a figure of 0.0080 is within it, at a
    // ratio of 0.4.
    auto ffplay_ratio = [&](const std::string& m, double by, const std::string& shown) {
        auto ours = pick(b.figures, m, "veltramonde"), ff = pick(b.figures, m, "ffplay");
        return verdict(ours, scaled(ff, by), "<= " + shown + " x ffplay, ratio " + ratio(ours, ff));
    };
    // One key answers for all five rows, because measure_steady_disk notes the file and Icecast
    // figures, and whole_cpu, in one go.
    if (has(b.figures, "steady_file_wake")) {
        t += disk_row(b.figures, "steady_file_wake", "wake-ups per s, steady state, local MP3", 1,
                      verdict(pick(b.figures, "steady_file_wake", "veltramonde"), 60, "<= 60"));
        t += disk_row(b.figures, "steady_mp3_wake", "wake-ups per s, steady state, Icecast MP3", 1,
                      verdict(pick(b.figures, "steady_mp3_wake", "veltramonde"), 60, "<= 60"));
        t += disk_row(b.figures, "steady_file_cpu", "CPU s per audio s, steady state, local MP3", 4,
                      ffplay_ratio("steady_file_cpu", 0.45, "0.45"));
        t += disk_row(b.figures, "steady_mp3_cpu", "CPU s per audio s, steady state, Icecast MP3",
                      4, ffplay_ratio("steady_mp3_cpu", 0.45, "0.45"));
        // Unlike the steady rows, this one divides the long run's whole CPU by all the audio it
        // heard, with nothing subtracted.
        t += disk_row(b.figures, "whole_cpu",
                      "CPU s per audio s, whole 30 s run (start-up included), local MP3", 4, "-");
    }
    if (has(b.figures, "cpu")) {
        t += disk_row(b.figures, "cpu", "CPU s per audio s heard, whole 60 s MP3", 4,
                      ffplay_ratio("cpu", 0.6, "0.6"));
    }
    if (has(b.figures, "rss")) {
        t += disk_row(b.figures, "rss", "peak RSS MiB, 30 s of a 600 s MP3", 1,
                      ffplay_ratio("rss", 0.6, "0.6"));
    }
    // bare is the first thing measure_start notes, so it stands for the start_* rows as well.
    if (has(b.figures, "bare")) {
        t += disk_row(b.figures, "bare_rss", "peak RSS MiB, start to exit, no input (libraries)", 1,
                      "-");
        t += disk_row(b.figures, "bare", "s from start to exit, no input (loading)", 3, "-");
        t += disk_row(b.figures, "start_file", "s to sound, local MP3 file", 3,
                      verdict(pick(b.figures, "start_file", "veltramonde"), 0.15, "< 0.15 s"));
        auto ours = pick(b.figures, "start_mp3", "veltramonde"),
             mp = pick(b.figures, "start_mp3", "mpv");
        // The limit is the stricter of two: with mpv at 0.4 s it is 0.2 s, with mpv at 0.8 s it
        // stays 0.3 s. Without an mpv figure only the 0.3 s remains.
        t += disk_row(b.figures, "start_mp3", "s to sound, Icecast MP3, 64 KiB burst", 3,
                      verdict(ours, std::min(0.3, mp ? *mp / 2 : 0.3),
                              "< 0.3 s and <= 0.5 x mpv, ratio " + ratio(ours, mp)));
        t += disk_row(b.figures, "start_ogg", "s to sound, Icecast Ogg Vorbis, 64 KiB burst", 3,
                      "-");
        t += disk_row(b.figures, "start_aac", "s to sound, Icecast AAC (ADTS), 64 KiB burst", 3,
                      "-");
        t += disk_row(b.figures, "start_noburst", "s to sound, Icecast MP3, burst-size 0", 3,
                      verdict(pick(b.figures, "start_noburst", "veltramonde"), 0.6, "< 0.6 s"));
    }
    if (has(b.figures, "gaps")) {
        // The limit is 0, so a single gap misses the target.
        t += disk_row(b.figures, "gaps",
                      "silent gaps (>= 10 ms) in 12 s of a steady tone, 8 busy processes", 0,
                      verdict(pick(b.figures, "gaps", "veltramonde", true), 0, "none"));
        t += disk_row(b.figures, "gaps_longest", "longest such gap, s", 3, "-");
    }
    // measure_paced runs just the players, so these three rows pass false and show "-" in place of
    // a server figure.
    if (has(b.figures, "start_paced")) {
        t += disk_row(b.figures, "start_paced",
                      "s to sound, paced server without a burst (MP3 in 0.3 s pieces, +-50 ms)", 3,
                      "-", false);
        t += disk_row(
            b.figures, "gaps_paced", "gaps (>= 2 ms) in 30 s of tone from the paced server", 0,
            verdict(pick(b.figures, "gaps_paced", "veltramonde", true), 0, "none"), false);
        t += disk_row(b.figures, "gaps_paced_busy", "the same, 8 busy processes beside", 0,
                      verdict(pick(b.figures, "gaps_paced_busy", "veltramonde", true), 0, "none"),
                      false);
    }
    if (has(b.figures, "recovery")) {
        // A player that stays silent is noted as outcome::never with a value of 0. The kind has to
        // be looked at before the value, since 0 taken as seconds would meet the 5.5 s limit.
        t += disk_row(b.figures, "recovery",
                      "recovery: s from the Icecast source's return to sound again", 3,
                      verdict(pick(b.figures, "recovery", "veltramonde", true), 5.5,
                              "<= 5.5 s (the reconnection schedule's gap then, 4 s, plus 1.5 s)"));
    }
    // The leading line feed leaves a blank line after the last row, so Markdown does not take the
    // note for part of the table.
    return t + "\n\"alone\": the server alone (connect to the first audio byte; for recovery, from "
               "the source's new start). Missing: runs that were killed, ended by themselves "
               "before the stop, exited with another status or never sounded; never: no sound "
               "again before the player ended or was stopped 20 s after its first sound.\n";
}

std::vector<std::string> report_sections(const bench& b) {
    using section = std::string (*)(const bench&);
    // The order here is the print order. The array holds plain function pointers, so a lambda that
    // fixes a key may not capture anything; the key has to be written inside it.
    static const section sections[] = {
        disk_table,
        pulse_table,
        [](const bench& b) { return key_section(b, "keys"); },
        [](const bench& b) { return key_section(b, "keys_mpv"); },
        [](const bench& b) { return key_section(b, "keys_pulse"); },
        [](const bench& b) { return key_section(b, "keys_pulse_2048"); },
        [](const bench& b) { return key_section(b, "keys_pulse_mpv"); },
        [](const bench& b) { return link_table(b, "link"); },
        [](const bench& b) { return link_table(b, "link_outages"); },
        link_growth_table,
        link_hls_table,
        stack_pulse_table,
        stack_pipewire_table,
        stack_gaps_table,
        [](const bench& b) { return key_section(b, "keys_stack_pulse"); },
        [](const bench& b) { return key_section(b, "keys_stack_pipewire"); },
        profile_section,
        bus_table,
        https_table,
        micro_section,
    };
    std::vector<std::string> texts;
    for (section make : sections) {
        std::string text = make(b);
        // A section returns empty text when its measure did not run, and is left out so that the
        // report has no blank entries.
        if (!text.empty()) {
            texts.push_back(text);
        }
    }
    return texts;
}

} // namespace compare
