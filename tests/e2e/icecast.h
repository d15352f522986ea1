// A real Icecast server for the end-to-end tests: Debian's icecast2 on loopback, fed by ffmpeg
// source clients in real time or by the suite's own paced HTTP PUT source, plus the helpers
// that watch a live player (start-up time, processor use).
#pragma once

#include "harness.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace e2e {

// The status line that a GET of `path` on the loopback `port` gets, or "" when nothing answers.
std::string status_line(int port, const std::string& path);

enum class stream_codec { mp3, ogg_vorbis, aac_adts };

// The mounts that the shared server keeps fed for the whole test program.
constexpr const char* mp3_mount = "/tone.mp3";       // 440 Hz, MP3 128 kbit/s
constexpr const char* ogg_mount = "/tone.ogg";       // 550 Hz, Ogg Vorbis
constexpr const char* aac_mount = "/tone.aac";       // 660 Hz, AAC in ADTS 128 kbit/s
constexpr const char* no_burst_mount = "/quick.mp3"; // 770 Hz, MP3, burst-size 0
// Mounts left free for the tests' own sources; /once.mp3 has no burst either.
constexpr const char* spare_mount = "/spare.mp3";
constexpr const char* spare_no_burst_mount = "/once.mp3";
constexpr const char* chain_mount = "/chain.ogg";

struct shared_mount {
    const char* path;
    stream_codec codec;
    double hertz;
};
// The four fed mounts of the shared server.
const std::vector<shared_mount>& shared_mounts();

struct icecast_server {
    temp_dir dir; // configuration and logs; readable and writable by the server's user
    int port = 0;
    pid_t pid = -1;
    std::vector<pid_t> sources; // the ffmpeg sources started by start_tone_source
    std::chrono::steady_clock::time_point fed_since{};
    // With a certificate (see use_tls_certificate) the server also listens with TLS, here.
    int tls_port = 0;
    std::string tls_certificate; // the server's copy of its chain and key
    std::string url(const std::string& mount) const;
    std::string https_url(const std::string& mount) const;
    std::string log() const; // the server's error log, for failure messages
};

// Starts icecast2 on a free loopback port (64 KiB burst on connect, no burst on /quick.mp3
// and /once.mp3) and waits until it answers. Fails the current test when it cannot.
bool start_icecast(icecast_server& server);
// The same for a caller outside a test: false, with the reason in `error`.
bool start_icecast(icecast_server& server, std::string* error);
// Gives `server` the chain and key in `server_file` (PEM, certificates then key) for a listen
// socket with TLS: used from the next start or restart on. Sources still use the plain port.
void use_tls_certificate(icecast_server& server, const std::string& server_file);
// Stops the sources started for `server`, then the server.
void stop_icecast(icecast_server& server);
// Stops the server process alone (its sources lose their connection) and starts it again on
// the same port with the same configuration; waits until it answers.
bool restart_icecast(icecast_server& server);

// Starts ffmpeg as an Icecast source client that sends a sine of `hertz` on both channels,
// in real time, to `mount`; for `seconds` seconds, or without end when 0. The pid is also
// kept in `server.sources`.
pid_t start_tone_source(icecast_server& server, const std::string& mount, stream_codec codec,
                        double hertz, double seconds = 0);
// Sets the song title that `mount` announces to its listeners in their ICY metadata, through
// the admin interface (mode=updinfo); `song` goes as it is, byte for byte. Returns the head of
// the server's answer ("" when nothing answers).
std::string update_song(const icecast_server& server, const std::string& mount,
                        std::string_view song);
// Waits until `mount` is live (a listener's request gets status 200).
bool wait_mount(const icecast_server& server, const std::string& mount, duration timeout = 15s);

// Waits until a listener with the media library's user agent (the player's) is connected to
// `mount`, as the server's admin list of its clients shows; the moment it was first seen, or
// nothing on timeout.
std::optional<std::chrono::steady_clock::time_point>
wait_player_listener(const icecast_server& server, const std::string& mount,
                     duration timeout = 15s);

// One server per test program, with a tone source on each of shared_mounts(), started on the
// first call and stopped when the program ends. Null (and the current test failed) when it
// cannot be started.
icecast_server* shared_icecast();

// The suite's own source client: sends the Ogg file `path` to `mount` with an HTTP PUT,
// paced to real time by the granule positions of its pages, so that a chained file (one
// logical stream after another, each with its own rate) goes out as one live stream. After
// the last page it keeps the connection open until stopped.
struct put_source {
    std::thread worker;
    std::atomic<bool> stop{false};
    std::atomic<bool> accepted{false}; // the server answered 200 to the PUT
    std::atomic<bool> finished{false}; // every page has been sent
    std::string error;
    ~put_source();
};
void start_put_source(put_source& source, const icecast_server& server, const std::string& mount,
                      const std::string& path);
void stop_put_source(put_source& source);

// Watches the disk driver's file of `p` until it holds a sample louder than `threshold` and
// returns the time from `started` (taken just before the player was started) to the moment
// that sample was written, that is played. Nothing on timeout.
std::optional<std::chrono::duration<double>>
time_to_sound(player& p, std::chrono::steady_clock::time_point started, duration timeout = 15s,
              int threshold = 200);

// Prints `time` (from time_to_sound) for the record, on a line of its own named `name`.
void print_time_to_sound(const std::string& name,
                         const std::optional<std::chrono::duration<double>>& time);

// Watches what `p` plays from frame `from` on until a tone of `hertz` is heard (find_tone),
// and returns the time from `since` to the moment its first frame was played: the disk driver
// writes at the pace of playback, so a frame that lies n frames before the end of the file
// was played n / 44100 s before the file was read. Nothing on timeout.
std::optional<double> seconds_until_tone(player& p, double hertz, size_t from,
                                         std::chrono::steady_clock::time_point since,
                                         duration timeout = 30s);

} // namespace e2e
