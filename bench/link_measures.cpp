// Across the tests' impaired link: each link measure on a link and servers of its own.
#include "link_measures.h"

#include "e2e/impaired_link.h"
#include "e2e/nginx.h"
#include "players.h"

#include <memory>
#include <optional>

namespace compare {

namespace {

// The mobile link's delay and jitter without its random loss, so that the outages alone decide
// and every run meets the same ones.
constexpr link_profile mobile_without_loss{80, 40, 0, 0};

constexpr double link_judged_s = 20; // seconds of tone from the first sound judged for holes

// A link measure's own link and servers, the servers on its servers' side: an Icecast with a
// tone mount without a burst and one with, and a live HLS stream of 2 s segments, served by the
// tests' server and by nginx.
struct link_stations {
    impaired_link link;
    icecast_server icecast;
    live_hls hls;
    std::unique_ptr<http_server> hls_server;
    nginx_server hls_web;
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
    if (!start_nginx(s.hls_web, s.hls.dir.path)) {
        *error = "nginx did not start:\n" + read_file(s.hls_web.dir.file("error.log"));
        return false;
    }
    return true;
}

// An outage of a run: when it begins after the first sound, and how long it lasts.
struct timed_outage {
    duration after_sound, length;
};

// A run's `meanwhile` that starts `outages` on `link` (into `running`) at the first sound.
std::function<void(const run_moment&)>
outages_from_first_sound(std::optional<scheduled_outages>& running, impaired_link& link,
                         std::vector<timed_outage> outages) {
    return [&running, &link, outages](const run_moment& moment) {
        if (running || moment.since_sound < 0) {
            return;
        }
        auto heard = steady::now() - std::chrono::duration_cast<steady::duration>(
                                         std::chrono::duration<double>(moment.since_sound));
        std::vector<link_outage> planned;
        for (const timed_outage& outage : outages) {
            planned.push_back({heard + outage.after_sound, outage.length});
        }
        running.emplace(link, std::move(planned));
    };
}

// Every stream of `s` for every player, across the link with `profile`, a tone judged for holes
// (tone_hole_spans) over link_judged_s from the first sound; with `outages`, each stream's
// outages in every run. Notes `measure`_<stream>_start, _holes and _longest.
// Notes the first sound and the holes of `player`'s run `r` under the measure `m`, and says them.
void note_link_run(bench& b, const std::string& m, const std::string& player, const run_result& r) {
    bool judged = r.ok() && r.holes >= 0;
    note(b.figures, m + "_start", player, r.ok() ? value_of(r.first_sound) : figure{});
    note(b.figures, m + "_holes", player, judged ? value_of(r.holes) : figure{});
    note(b.figures, m + "_longest", player, judged ? value_of(r.longest_hole) : figure{});
    say("  " + m + " " + player + ": " + r.verdict + ", first sound " + fixed(r.first_sound, 3) +
        " s, holes " + std::to_string(r.holes) + ", the longest " + fixed(r.longest_hole, 3) +
        " s");
}

void play_across_link(bench& b, link_stations& s, const std::string& measure,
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
                std::vector<timed_outage> planned;
                for (int i = 0; i < stream.count; i++) {
                    planned.push_back({stream.first + stream.every * i, stream.length});
                }
                plan.meanwhile = outages_from_first_sound(running, s.link, planned);
            }
            run_result r = run_one(b, contestant_named(b, name), link_url(s, stream), plan, disk);
            running.reset();
            note_link_run(b, m, name, r);
        });
    }
}

std::string link_table_titled(const bench& b, const std::string& measure,
                              const std::string& title) {
    if (!has(b.figures, measure + "_noburst_start")) {
        return "";
    }
    std::string t = title + "\n\n| measure | veltramonde | ffplay | mpv | target for veltramonde "
                            "|\n|---|---|---|---|---|\n";
    for (const link_stream& stream : link_streams) {
        std::string label = stream.label, m = measure + "_" + stream.name;
        auto ours = pick(b.figures, m + "_start", "veltramonde"),
             mp = pick(b.figures, m + "_start", "mpv");
        t += row(b.figures, m + "_start", label + ": s to first sound", 3,
                 verdict(ours, mp, "<= mpv, ratio " + ratio(ours, mp)), players);
        t += row(b.figures, m + "_holes", label + ": holes in 20 s from the first sound", 0,
                 verdict(pick(b.figures, m + "_holes", "veltramonde", true), 0, "none"), players);
        t += row(b.figures, m + "_longest", label + ": longest hole, s", 3, "-", players);
    }
    return t + "\nA hole: a run of 3 or more exact zeros, or a stretch within +-16 longer than "
               "10 ms, on either channel (both channels' merged), or a stall of the output: the "
               "disk driver writing nothing for 50 ms or more beyond what it wrote (a player "
               "whose device callback waits for data holds it; ffplay does). Missing: runs "
               "that were killed, ended early, exited with another status or never sounded.\n";
}

// Makes a link and its servers for one measure, then `plays` across it; says why when they
// cannot be made.
void measure_across_link(const std::string& what,
                         const std::function<void(link_stations&)>& plays) {
    say("across an impaired link: making the namespaces, the link and the servers");
    link_stations s;
    std::string error;
    if (!start_link_stations(s, mobile_link, &error)) {
        say(error);
        return;
    }
    say(what);
    plays(s);
}

// The live HLS cases, from nginx: the segmenter killed 2 s after the first sound and started
// again 5 s later, appending to its list, on a short link; and a thin link.
struct hls_case {
    const char* name;
    const char* label;
    link_profile profile;
    bool pause;
};
const hls_case hls_cases[] = {
    {"pause", "segmenter away 5 s, 10 ms link", {10, 0, 0, 0}, true},
    {"thin", "thin link (24 kB/s, 20 ms, 32 kB queue)", thin_link, false},
};
constexpr double hls_judged_s = 22; // the pause's return and its lag are 7 to 14 s after it

// Every HLS case for every player; notes link_hls_<case>_start, _holes and _longest.
void play_hls_cases(bench& b, link_stations& s) {
    for (const hls_case& c : hls_cases) {
        say("  live HLS, " + std::string(c.label));
        if (!set_link_profile(s.link, c.profile)) {
            say("wirefilter refused the link's profile");
            return;
        }
        std::string m = std::string("link_hls_") + c.name;
        alternate(b, "link_hls", players, [&](const std::string& name) {
            if (!wait_listed(s.hls, 6, 30s)) {
                say("the live HLS list does not hold 6 segments");
                return;
            }
            run_plan plan = stop_after(hls_judged_s + 1, 60);
            plan.network = s.link.player_side;
            plan.holes_over = hls_judged_s;
            // The segmenter is killed 2 s after the first sound and started again 5 s later, on
            // this thread, which lasts as long as the stream.
            double killed_at = -1;
            bool restarted = false;
            if (c.pause) {
                plan.meanwhile = [&](const run_moment& moment) {
                    if (killed_at < 0 && moment.since_sound >= 2) {
                        kill_segmenter(s.hls);
                        killed_at = moment.since_sound;
                    } else if (killed_at >= 0 && !restarted &&
                               moment.since_sound >= killed_at + 5) {
                        restart_segmenter(s.hls);
                        restarted = true;
                    }
                };
            }
            run_result r = run_one(b, contestant_named(b, name),
                                   across_link(s.link, s.hls_web.url("/live.m3u8")), plan, disk);
            if (killed_at >= 0 && !restarted) {
                restart_segmenter(s.hls);
            }
            note_link_run(b, m, name, r);
        });
    }
}

// The links of the growing reserve: a short round trip, where TCP's retransmissions come
// soonest, and the mobile one, both without random loss so that the outages alone decide.
struct growth_link {
    const char* name;
    const char* label;
    link_profile profile;
};
const growth_link growth_links[] = {
    {"short", "10 ms round trip", {5, 0, 0, 0}},
    {"mobile", "mobile, 40 to 120 ms each way", mobile_without_loss},
};

// A stream without a burst, judged this long from its first sound: a 1 s outage 8 s in, before
// the reserve has grown, and outages of 900 ms and 1 s 40 and 46 s in, after it has.
constexpr double growth_judged_s = 50;
constexpr double growth_grown_s = 39.5; // holes from here on come after the reserve has grown
const std::vector<timed_outage> growth_outages = {{8s, 1s}, {40s, 900ms}, {46s, 1s}};

} // namespace

void measure_link_growth(bench& b) {
    say("across an impaired link: making the namespaces, the link and the servers");
    link_stations s;
    std::string error;
    if (!start_link_stations(s, mobile_link, &error)) {
        say(error);
        return;
    }
    for (const growth_link& link : growth_links) {
        if (!set_link_profile(s.link, link.profile)) {
            say("wirefilter refused the link's profile");
            return;
        }
        say("  Icecast MP3, burst-size 0, " + std::string(link.label));
        std::string m = std::string("link_growth_") + link.name;
        alternate(b, "link_growth", players, [&](const std::string& name) {
            std::optional<scheduled_outages> running;
            run_plan plan = stop_after(growth_judged_s + 1, 90);
            plan.network = s.link.player_side;
            plan.holes_over = growth_judged_s;
            plan.meanwhile = outages_from_first_sound(running, s.link, growth_outages);
            run_result r = run_one(b, contestant_named(b, name),
                                   across_link(s.link, s.icecast.url(no_burst_mount)), plan, disk);
            running.reset();
            bool judged = r.ok() && r.holes >= 0;
            double early = 0;
            int grown = 0;
            for (const auto& [at, length] : r.hole_times) {
                if (at >= growth_grown_s) {
                    grown++;
                } else {
                    early = std::max(early, length);
                }
            }
            note(b.figures, m + "_start", name, r.ok() ? value_of(r.first_sound) : figure{});
            note(b.figures, m + "_early", name, judged ? value_of(early) : figure{});
            note(b.figures, m + "_grown", name, judged ? value_of(grown) : figure{});
            say("  " + m + " " + name + ": " + r.verdict + ", first sound " +
                fixed(r.first_sound, 3) + " s, longest hole before 39.5 s " + fixed(early, 3) +
                " s, holes after " + std::to_string(grown));
        });
    }
}

std::string link_growth_table(const bench& b) {
    if (!has(b.figures, "link_growth_short_start")) {
        return "";
    }
    std::string t =
        "A stream without a burst (Icecast MP3, burst-size 0) across the impaired link without "
        "random loss: every packet lost both ways for 1 s at 8 s after the first sound, for "
        "900 ms at 40 s and for 1 s at 46 s, judged over 50 s; median (min-max) of " +
        std::to_string(runs_for(b, "link_growth")) +
        " runs, disk driver:\n\n| measure | veltramonde | ffplay | mpv | target for veltramonde "
        "|\n|---|---|---|---|---|\n";
    for (const growth_link& link : growth_links) {
        std::string m = std::string("link_growth_") + link.name, label = link.label;
        auto ours = pick(b.figures, m + "_start", "veltramonde"),
             mp = pick(b.figures, m + "_start", "mpv");
        t += row(b.figures, m + "_start", label + ": s to first sound", 3,
                 verdict(ours, mp, "<= mpv, ratio " + ratio(ours, mp)), players);
        t += row(b.figures, m + "_early", label + ": longest hole of the outage at 8 s, s", 3,
                 verdict(pick(b.figures, m + "_early", "veltramonde", true), 1.0, "<= 1 s"),
                 players);
        t += row(b.figures, m + "_grown", label + ": holes of the outages at 40 and 46 s", 0,
                 verdict(pick(b.figures, m + "_grown", "veltramonde", true), 0, "none"), players);
    }
    return t;
}

void measure_link(bench& b) {
    measure_across_link(
        "across a mobile link (40 to 120 ms each way, 1 % loss each way)",
        [&](link_stations& s) { play_across_link(b, s, "link", mobile_link, false); });
}

void measure_link_outages(bench& b) {
    measure_across_link("across the same link without its loss, with scheduled outages",
                        [&](link_stations& s) {
                            play_across_link(b, s, "link_outages", mobile_without_loss, true);
                        });
}

void measure_link_hls(bench& b) {
    measure_across_link("live HLS from nginx: a segmenter's pause, a thin link",
                        [&](link_stations& s) { play_hls_cases(b, s); });
}

std::string link_hls_table(const bench& b) {
    if (!has(b.figures, "link_hls_pause_start") && !has(b.figures, "link_hls_thin_start")) {
        return "";
    }
    std::string t = "Live HLS from nginx (AAC 128 kbit/s, 2 s segments, a list of 6) across the "
                    "impaired link: the segmenter killed 2 s after the first sound and started "
                    "again 5 s later with `-hls_flags append_list+discont_start`, on a 10 ms "
                    "link; and a thin link (`wirefilter -d 20 -b 24000`, `chanbufsize 32000`); "
                    "median (min-max) of " +
                    std::to_string(runs_for(b, "link_hls")) + " runs, disk driver, " +
                    fixed(hls_judged_s, 0) +
                    " s judged from the first sound:\n\n| measure | veltramonde | ffplay | mpv | "
                    "target for veltramonde |\n|---|---|---|---|---|\n";
    for (const hls_case& c : hls_cases) {
        std::string label = c.label, m = std::string("link_hls_") + c.name;
        t += row(b.figures, m + "_start", label + ": s to first sound", 3, "-", players);
        t += row(b.figures, m + "_holes", label + ": holes", 0,
                 verdict(pick(b.figures, m + "_holes", "veltramonde", true), 0, "none"), players);
        t += row(b.figures, m + "_longest", label + ": longest hole, s", 3, "-", players);
    }
    return t + "\nHoles as in the tables above.\n";
}

std::string link_table(const bench& b, const std::string& measure) {
    if (measure == "link") {
        return link_table_titled(
            b, "link",
            "Across an impaired link, mobile (`wirefilter -d 80+40 -l 1`: 40 to 120 ms each way, "
            "1 % of the packets lost at random each way), the servers and the players in network "
            "namespaces of their own; median (min-max) of " +
                std::to_string(runs_for(b, "link")) + " runs, disk driver:");
    }
    return link_table_titled(
        b, "link_outages",
        "Scheduled outages on the same link without its random loss (40 to 120 ms each way): "
        "every packet lost both ways for 900 ms at 1, 6 and 11 s after the first sound on "
        "Icecast, for 2 s at 3 and 9 s on live HLS; median (min-max) of " +
            std::to_string(runs_for(b, "link_outages")) + " runs, disk driver:");
}

} // namespace compare
