// An impaired network link for the end-to-end tests: two network namespaces, the servers' and
// the player's, joined by vde's vde_switch and wirefilter, which delay, jitter, lose and thin the
// packets in both directions. The test program itself moves to the servers' side, so that the
// suite's loopback servers (Icecast, the HTTP server) serve the player across the link.
#pragma once

#include "harness.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace e2e {

// What the link does to every packet, the same in both directions.
struct link_profile {
    int delay_ms = 0;         // each way
    int jitter_ms = 0;        // the delay varies evenly by +-this much (packets stay in order)
    double loss_percent = 0;  // packets dropped at random
    int bytes_per_second = 0; // bandwidth; 0: unbounded
    int queue_bytes = 0;      // the most the link holds waiting, beyond which it drops; 0: no bound
};

// A mobile-like link: 40 to 120 ms each way and 1 % loss each way.
inline constexpr link_profile mobile_link{80, 40, 1.0, 0};

// The two namespaces and what joins them. Everything it made goes with it: the processes it
// started (which also end by themselves when the test program dies, as their standard input
// closes) and the namespaces (held only by its descriptors and those processes).
struct impaired_link {
    impaired_link() = default;
    ~impaired_link();
    impaired_link(const impaired_link&) = delete;
    impaired_link& operator=(const impaired_link&) = delete;

    temp_dir dir;         // the switch's socket folder, the filter's socket, logs
    int server_side = -1; // descriptors of the namespaces
    int player_side = -1;
    int home_side = -1;    // the namespace the test program came from
    pid_t switch_pid = -1; // vde_switch, with the servers' tap
    pid_t filter_pid = -1; // wirefilter, with the player's tap
    int switch_input = -1; // their standard input: closed, they end
    int filter_input = -1;
    int control = -1;           // wirefilter's management connection
    std::mutex control_lock;    // one command on it at a time
    link_profile profile;       // in force, apart from outages
    std::string server_address; // the servers' side as the player reaches it
};

// Makes the namespaces and the link with `profile` and moves the calling thread (and so every
// thread and process it starts from then on) to the servers' side. Fails the current test, and
// returns false, when the namespaces or the link cannot be made; never skips.
bool make_impaired_link(impaired_link& link, const link_profile& profile);
// The same for a caller outside a test: false, with the reason in `error`.
bool make_impaired_link(impaired_link& link, const link_profile& profile, std::string* error);

// Removes everything `make_impaired_link` made and moves the calling thread back home.
void remove_impaired_link(impaired_link& link);

// One link per test program, made on the first call and removed when the program ends, its
// profile set anew by each call. Null (and the current test failed) when it cannot be made.
impaired_link* shared_link(const link_profile& profile);

// Sets `profile` on the running link. Fails the current test when wirefilter refuses it.
bool set_link_profile(impaired_link& link, const link_profile& profile);

// `url` of a loopback server of the servers' side, as the player reaches it across the link.
std::string across_link(const impaired_link& link, const std::string& url);

// The player's options for `address` (on a terminal), started on the player's side.
run_options player_across_link(const impaired_link& link, const std::string& address);

// Which packets an outage loses.
enum class outage_way {
    both,        // the link is down
    from_player, // only what the player sends: its SYNs and requests, its acknowledgements
};

// An outage of the link: every packet lost, in the way `way`, for `length` from `at` on.
struct link_outage {
    std::chrono::steady_clock::time_point at;
    duration length;
    outage_way way = outage_way::both;
};

// Runs the outages `plan` (in time order) on its own thread, putting the profile back after
// each; the destructor ends the plan where it is, the profile back in force.
struct scheduled_outages {
    scheduled_outages(impaired_link& link, std::vector<link_outage> plan);
    ~scheduled_outages();
    scheduled_outages(const scheduled_outages&) = delete;
    scheduled_outages& operator=(const scheduled_outages&) = delete;
    impaired_link& link;
    std::vector<link_outage> plan;
    std::atomic<bool> cancel{false};
    std::thread worker;
};

// Holes in a steady tone over [from, from + frames) of `audio`: runs of exact zeros of 3 frames or
// more (a sine never gives three in a row) and quiet stretches (within +-16) longer than 10 ms,
// one line each with its length and place; empty when the tone plays whole.
std::string tone_holes(const std::vector<int16_t>& audio, size_t from, size_t frames);
// The same holes as spans of frames of `audio`, in order, both channels' and both kinds' merged
// where they overlap or touch: each span is one place where the tone is missing.
std::vector<quiet_run> tone_hole_spans(const std::vector<int16_t>& audio, size_t from,
                                       size_t frames);

// A thin link: 24 kB/s each way (AAC at 128 kbit/s takes two thirds of it), 20 ms each way and
// at most 32 kB waiting in it.
inline constexpr link_profile thin_link{20, 0, 0, 24000, 32000};

// A live HLS stream: ffmpeg writes a tone of `hertz` in real time as AAC segments of 2 s, a list
// of the last 6 of them, into `dir`, for a server of the folder to serve (serve_folder). A
// segmenter started again appends to the list (a discontinuity first), as a station's does.
struct live_hls {
    temp_dir dir;
    pid_t pid = -1;
    double hertz = 0;
    ~live_hls();
    std::string list() const { return dir.file("live.m3u8"); }
};
// Starts the stream and waits until its list holds `segments` segments. Fails the current test
// when it does not come.
bool start_live_hls(live_hls& stream, double hertz, int segments = 4);
// Waits until the list holds `segments` segments (6: all it keeps, as a station's list that has
// been on the air a while); false when it does not within `timeout`.
bool wait_listed(const live_hls& stream, int segments, duration timeout);
// Kills the segmenter at once, as when it dies: the segment it was writing is never listed and
// the list gets no end.
void kill_segmenter(live_hls& stream);
// Starts the segmenter of a killed stream again on the same list. The thread that calls it must
// last as long as the stream: the segmenter ends with it.
void restart_segmenter(live_hls& stream);

} // namespace e2e
