// Starting: loading, the first sound, the first sound again after an outage.
#include "start_measures.h"

#include "players.h"
#include "process_figures.h"
#include "servers.h"

#include <atomic>
#include <random>
#include <thread>

namespace compare {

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
                          note(b.figures, measure, n, alone ? value_of(*alone) : figure{});
                          return;
                      }
                      run_result r = run_one(b, contestant_named(b, n), server->url(mount),
                                             stop_after(0.3, 30), disk);
                      note(b.figures, measure, n, r.ok() ? value_of(r.first_sound) : figure{});
                      say("  " + std::string(measure) + " " + n + ": " + r.verdict + " " +
                          fixed(r.first_sound, 3) + " s");
                  });
    }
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
            note(b.figures, what, name, r.ok() ? value_of(r.gaps) : figure{});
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
            note(b.figures, "recovery", n, f);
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
        note(b.figures, "recovery", n, f);
        say("  recovery " + n + ": " + r.verdict + " " + fixed(f.value, 3));
    });
}

} // namespace compare
