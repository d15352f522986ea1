// The desktop bus and HTTPS.
#include "bus_https_measures.h"

#include "e2e/session_bus.h"
#include "e2e/tls.h"
#include "players.h"
#include "process_figures.h"
#include "servers.h"

#include <fstream>
#include <map>

namespace compare {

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
            // The bus address reaches the player through its environment alone, so this line is
            // all that differs between the two names.
            c.env = {bus.env()};
        }
        // -1 marks a reading not taken yet. The callback below runs repeatedly and tests these to
        // take each sample once; as locals of the round they start afresh for every player.
        double private_kib = -1, switches = -1, wakeups = -1;
        // The run has to outlast 8 seconds of sound, or the second sample below is never taken and
        // the wake-up figure stays empty.
        run_plan plan = stop_after(8.5, 30);
        plan.user = "-";
        plan.terminal = true;
        plan.meanwhile = [&](const run_moment& m) {
            if (private_kib < 0 && m.since_sound >= 3) {
                // Zero starts the sum and also marks the sample as taken. If the file cannot be
                // read the sum stays 0, which is noted below as an empty figure.
                private_kib = 0;
                std::ifstream in("/proc/" + std::to_string(m.pid) + "/smaps_rollup");
                for (std::string key; in >> key;) {
                    double kib;
                    // A number is read only after the two private keys; the ignore then drops the
                    // rest of the line, so the header line and the other fields are passed over.
                    if ((key == "Private_Clean:" || key == "Private_Dirty:") && in >> kib) {
                        private_kib += kib;
                    }
                    in.ignore(1 << 20, '\n');
                }
                switches = counts_of({m.pid}).first;
            } else if (wakeups < 0 && m.since_sound >= 8) {
                // The rate between the two samples: a count of 400 at 3 s and 900 at 8 s gives 500
                // / 5 = 100 per second. Start-up activity before the first sample is left out.
                wakeups = (counts_of({m.pid}).first - switches) / (m.since_sound - 3);
            }
        };
        run_result r = run_one(b, c, file, plan, disk);
        note(b.figures, "bus_start", name, r.ok() ? value_of(r.first_sound) : figure{});
        note(b.figures, "bus_private", name,
             r.ok() && private_kib > 0 ? value_of(private_kib) : figure{});
        note(b.figures, "bus_wake", name, r.ok() && wakeups > 0 ? value_of(wakeups) : figure{});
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
    // The certificate has to be in the server's settings before the start below, as the TLS listen
    // socket depends on it.
    use_tls_certificate(server, pki.server_file(certificate_kind::good));
    if (!start_icecast(server, &error)) {
        say(error);
        return;
    }
    start_tone_source(server, "/bench.mp3", stream_codec::mp3, 440);
    // Players are timed from their own start, so a mount that is not up yet would count against
    // whichever way goes first.
    wait_mount(server, "/bench.mp3");
    // The front passes on to the same Icecast's plain port, so all three addresses lead to one
    // mount and differ only in the transport.
    tls_server front(pki.server_file(certificate_kind::good), server.port);
    std::map<std::string, std::string> address = {{"http", server.url("/bench.mp3")},
                                                  {"https", server.https_url("/bench.mp3")},
                                                  {"https_front", front.url("/bench.mp3")}};
    alternate(b, "https", {"http", "https", "https_front"}, [&](const std::string& way) {
        run_options options;
        // The names given to alternate must be keys of the map: for an unknown one, operator[]
        // would insert an empty address.
        options.args = {address[way]};
        options.input = input_kind::terminal;
        options.binary = b.player;
        trust_test_root(options, pki);
        // Taken before the player is constructed, so that launching the process is part of the
        // measured time.
        auto started = steady::now();
        player p(options);
        std::optional<std::chrono::duration<double>> heard = time_to_sound(p, started);
        p.send("q");
        // Waits up to 10 s for the player to end, to keep it from overlapping the next one.
        p.wait_code(10s);
        note(b.figures, "https", way, heard ? value_of(heard->count()) : figure{});
        say("  https " + way + ": " + (heard ? fixed(heard->count(), 3) : "no sound"));
    });
    // The front goes first, since it relies on the server behind it.
    front.stop();
    stop_icecast(server);
}

std::string bus_table(const bench& b) {
    if (!has(b.figures, "bus_start")) {
        return "";
    }
    auto difference = [&](const std::string& m, int decimals, const std::string& unit) {
        auto without = pick(b.figures, m, "no bus"), with = pick(b.figures, m, "session bus");
        // A negative number brings its own minus, so only the plus is added: 0.405 without and
        // 0.412 with a bus give "+0.007 s". If either side has no figure the cell reads NA.
        return without && with
                   ? (*with >= *without ? "+" : "") + fixed(*with - *without, decimals) + unit
                   : "NA";
    };
    auto without = pick(b.figures, "bus_wake", "no bus"),
         with = pick(b.figures, "bus_wake", "session bus");
    std::string change =
        without && with ? fixed((*with - *without) / *without * 100, 1) + " %" : "NA";
    // The sign is judged from the finished text, so NA has to be excluded by name or it would
    // become "+NA".
    if (change[0] != '-' && change != "NA") {
        change = "+" + change;
    }
    // Fills two neighbouring columns, with the separator between them; the caller adds those on
    // either side.
    auto cells = [&](const std::string& m, int decimals) {
        return summary(b.figures, m, "no bus", decimals) + " | " +
               summary(b.figures, m, "session bus", decimals);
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
    if (!has(b.figures, "https")) {
        return "";
    }
    auto http = pick(b.figures, "https", "http");
    auto difference = [&](const std::string& way) {
        auto m = pick(b.figures, "https", way);
        // Seconds become whole milliseconds: 0.310 and 0.350 give "+40 ms". Both TLS ways are
        // compared with plain HTTP, not with each other.
        return http && m ? (*m >= *http ? "+" : "") + fixed((*m - *http) * 1000, 0) + " ms" : "NA";
    };
    return "HTTPS against HTTP (s from the player's start to its first sound, Icecast MP3):\n\n"
           "| http | https (Icecast's TLS) | difference | https (TLS front) | difference |\n"
           "|---|---|---|---|---|\n| " +
           summary(b.figures, "https", "http", 3) + " | " +
           summary(b.figures, "https", "https", 3) + " | " + difference("https") + " | " +
           summary(b.figures, "https", "https_front", 3) + " | " + difference("https_front") +
           " |\n";
}

} // namespace compare
