// First sound of a live HTTPS stream against the same mount over plain HTTP: a loopback
// icecast2 serving both (TLS with a certificate of a throwaway authority, trusted through the
// test suite's private mount namespace), one 440 Hz MP3 mount, and the same mount through the
// suite's own TLS server in front of Icecast's plain port (as a TLS front end would serve it).
// RUNS rounds (5 unless given), each of the three in turn, the first of each round another
// than the round before; each run from the player's start to its first sound on SDL's disk
// driver.
//
//   https_start [RUNS]
#include "e2e/harness.h"
#include "e2e/icecast.h"
#include "e2e/tls.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

using namespace e2e;

namespace {

constexpr const char* mount = "/bench.mp3";

// Seconds from the start of the player to its first sound, or nothing.
std::optional<double> first_sound_seconds(const std::string& address, const test_pki& pki) {
    run_options options;
    options.args = {address};
    options.input = input_kind::terminal;
    trust_test_root(options, pki);
    auto started = std::chrono::steady_clock::now();
    player p(options);
    std::optional<std::chrono::duration<double>> heard = time_to_sound(p, started);
    p.send("q");
    p.wait_code(10s);
    if (!heard) {
        fprintf(stderr, "%s: no sound: %s\n", address.c_str(), p.errors().c_str());
        return std::nullopt;
    }
    return heard->count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? atoi(argv[1]) : 5;
    test_pki pki;
    icecast_server server;
    if (!make_test_pki(pki)) {
        return 1;
    }
    use_tls_certificate(server, pki.server_file(certificate_kind::good));
    if (!start_icecast(server)) {
        return 1;
    }
    start_tone_source(server, mount, stream_codec::mp3, 440);
    if (!wait_mount(server, mount)) {
        stop_icecast(server);
        return 1;
    }
    tls_server front(pki.server_file(certificate_kind::good), server.port);
    struct way {
        const char* name;
        std::string address;
        std::vector<double> seconds;
    };
    way ways[] = {{"http", server.url(mount), {}},
                  {"https", server.https_url(mount), {}},
                  {"https_front", front.url(mount), {}}};
    constexpr size_t way_count = std::size(ways);
    printf("round  first        http_s  https_s  https_front_s\n");
    for (int round = 0; round < runs; round++) {
        double figures[way_count];
        for (size_t i = 0; i < way_count; i++) {
            size_t w = (round + i) % way_count;
            std::optional<double> heard = first_sound_seconds(ways[w].address, pki);
            figures[w] = heard.value_or(-1);
            if (heard) {
                ways[w].seconds.push_back(*heard);
            }
        }
        printf("%5d  %-11s  %6.3f  %7.3f  %13.3f\n", round + 1, ways[round % way_count].name,
               figures[0], figures[1], figures[2]);
    }
    front.stop();
    stop_icecast(server);
    for (const way& w : ways) {
        if (w.seconds.empty()) {
            return 1;
        }
    }
    double http_median = median(ways[0].seconds);
    printf("median  http %.3f s", http_median);
    for (size_t w = 1; w < way_count; w++) {
        double m = median(ways[w].seconds);
        printf("  %s %.3f s (%+.0f ms)", ways[w].name, m, (m - http_median) * 1000);
    }
    printf("  (%d rounds)\n", runs);
    return 0;
}
