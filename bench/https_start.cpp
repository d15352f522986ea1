// First sound of a live HTTPS stream against the same mount over plain HTTP: a loopback
// icecast2 serving both (TLS with a certificate of a throwaway authority, trusted through the
// test suite's private mount namespace), one 440 Hz MP3 mount, RUNS runs of each (5 unless
// given), alternating, each from the player's start to its first sound on SDL's disk driver.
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
    std::vector<double> http, https;
    printf("run  first   http_s  https_s\n");
    for (int run = 0; run < runs; run++) {
        // Each run starts with the other protocol than the one before.
        bool https_first = run % 2 == 1;
        std::optional<double> a, b;
        if (https_first) {
            b = first_sound_seconds(server.https_url(mount), pki);
            a = first_sound_seconds(server.url(mount), pki);
        } else {
            a = first_sound_seconds(server.url(mount), pki);
            b = first_sound_seconds(server.https_url(mount), pki);
        }
        if (a) {
            http.push_back(*a);
        }
        if (b) {
            https.push_back(*b);
        }
        printf("%3d  %-6s  %6.3f  %7.3f\n", run + 1, https_first ? "https" : "http", a ? *a : -1,
               b ? *b : -1);
    }
    stop_icecast(server);
    if (http.empty() || https.empty()) {
        return 1;
    }
    double http_median = median(http), https_median = median(https);
    printf("median  http %.3f s  https %.3f s  difference %+.0f ms (%zu and %zu runs)\n",
           http_median, https_median, (https_median - http_median) * 1000, http.size(),
           https.size());
    return 0;
}
