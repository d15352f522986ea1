// End-to-end harness: runs the real player with a pipe or a pseudo-terminal as standard input,
// collects its output and status, reads what SDL's disk driver played, makes fixtures with the
// ffmpeg command line, and serves HTTP on loopback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>
#include <thread>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;
using duration = std::chrono::milliseconds;

// A fresh temporary folder, removed with everything in it when the object goes.
struct temp_dir {
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    std::string path;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// Runs a shell command line; returns its exit status (or -1).
int shell(const std::string& command);
// Runs a shell command line and returns what it wrote on standard output (and standard
// error, when the command line redirects it there).
std::string shell_output(const std::string& command);

// Makes `path` with ffmpeg from the arguments `args` (everything between "ffmpeg -y" and
// the output path). Fails the current test when ffmpeg fails.
void make_media(const std::string& args, const std::string& path);
// The same for a caller outside a test: false, with the command line in `error`, when ffmpeg
// fails.
bool make_media(const std::string& args, const std::string& path, std::string* error);

void write_file(const std::string& path, std::string_view bytes);
std::string read_file(const std::string& path);

enum class input_kind {
    pipe,     // standard input is a pipe; `send` writes to it
    terminal, // standard input is a pseudo-terminal; `send` types on it
    file,     // standard input is the file `input_file`
    closed,   // descriptor 0 closed
};

struct run_options {
    std::vector<std::string> args;    // after the program name
    std::optional<std::string> argv0; // the zeroth argument; the binary's path by default
    bool no_arguments_at_all = false; // an empty argument vector (count 0)
    // Extra "NAME=VALUE" entries, replacing inherited ones (DBUS_SESSION_BUS_ADDRESS is
    // `absent_session_bus` unless named here).
    std::vector<std::string> env;
    std::string cwd; // working folder; the test's temp folder when empty
    input_kind input = input_kind::pipe;
    std::string input_file;
    bool stdout_on_terminal = false; // with input_kind::terminal: stdout on the terminal too
    // With input_kind::terminal: the settings the pseudo-terminal starts with (the system's
    // defaults when empty).
    std::optional<termios> terminal_start;
    bool disk_audio = true; // SDL_AUDIODRIVER=disk into a file of the temp folder
    std::string binary;     // the player by default
    // A command that starts the player: the player's path and `args` are appended to it, and
    // `argv0` is not used.
    std::vector<std::string> launcher;
    // When run as root: the user that the player runs as (HOME theirs), its temp folder and
    // terminal handed to them. Empty: the calling user.
    std::string user;
};

// The player playing `address`, its standard input on a pseudo-terminal.
run_options on_terminal(const std::string& address);

// The session bus that every player gets unless its options name another: a socket that does
// not exist, so that no desktop bus of the machine running the tests is ever reached.
inline const std::string absent_session_bus = "unix:path=/nonexistent/veltramonde-e2e/bus";

// One running player. Its destructor kills it if it still runs.
struct player {
    explicit player(const run_options& options);
    ~player();
    player(const player&) = delete;
    player& operator=(const player&) = delete;

    // Writes `bytes` to standard input (pipe or terminal).
    void send(std::string_view bytes);
    // Closes the writing end of the standard-input pipe.
    void close_input();
    // Reads what is available on stdout and stderr for up to `for_at_most`.
    void pump(duration for_at_most = 0ms);
    // Waits until stdout (all of it so far) contains `needle`.
    bool wait_stdout(std::string_view needle, duration timeout = 10s);
    bool wait_stderr(std::string_view needle, duration timeout = 10s);
    // Waits until the terminal has ECHO and ICANON cleared (the player's key mode).
    bool wait_raw_mode(duration timeout = 10s);
    // The settings of the pseudo-terminal as they are now.
    termios terminal_settings() const;
    // Waits for the process to end; the status as from waitpid, or nothing on timeout.
    std::optional<int> wait_exit(duration timeout = 10s);
    // Exit code after a normal exit, or -signal.
    std::optional<int> wait_code(duration timeout = 10s);
    void kill_now(int signal);
    bool running();

    // Standard error without the two lines SDL's disk driver always writes.
    std::string errors() const;

    // Audio played so far: interleaved stereo s16 values.
    std::vector<int16_t> samples() const;
    size_t audio_bytes() const;
    // Waits until the disk driver has written at least `bytes`.
    bool wait_audio_bytes(size_t bytes, duration timeout = 15s);

    pid_t pid = -1;
    int input_fd = -1; // pipe writing end or terminal master
    int stdout_fd = -1;
    int stderr_fd = -1;
    std::string out, err;
    std::string audio_path;
    std::optional<int> status;
    // What the process used, every thread, as wait4 reports it once it has ended.
    rusage usage{};
    // With input_kind::terminal: the terminal's settings read before the player was started.
    termios settings_before_start{};
    temp_dir dir;
};

// Audio analysis over interleaved stereo s16 samples, in sample frames.
constexpr int output_rate = 44100;
// First frame whose absolute value on either channel exceeds `threshold`, or npos.
size_t first_sound(const std::vector<int16_t>& samples, int threshold = 200, size_t from = 0);
// Frequency of channel `channel` over [from, from + frames) from its zero crossings; silent
// gaps in between do not count. Apart from the pitch, it also fails the current test when the
// window holds more quiet than `quiet_ceiling` (see `quiet_share`): a tone that drops out
// again and again is a stutter, whatever its pitch.
double frequency(const std::vector<int16_t>& samples, int channel, size_t from, size_t frames);
// Quiet time: frames in runs of at least 64 frames (1.5 ms) whose values on channel `channel`
// are all within +-16, exact silence included. `quiet_share` is the largest share of such
// frames in any `quiet_span` frames of [from, from + frames) (the whole window when shorter).
// A device that ran dry for a moment on a loaded machine stays under the ceiling (40 ms in
// 0.4 s); a player that drops 50 ms every second does not, in any window that holds a drop.
constexpr size_t quiet_span = output_rate * 2 / 5;
constexpr double quiet_ceiling = 0.10;
double quiet_share(const std::vector<int16_t>& samples, int channel, size_t from, size_t frames);
// Largest absolute value of channel `channel` over [from, from + frames).
int peak(const std::vector<int16_t>& samples, int channel, size_t from, size_t frames);
size_t frame_count(const std::vector<int16_t>& samples);
// Last frame whose absolute value on either channel exceeds `threshold`, or npos.
size_t last_sound(const std::vector<int16_t>& samples, int threshold = 200);
// Largest difference between neighbouring values of channel `channel` over
// [from, from + frames): a click or a gap in a steady tone shows as a jump.
int largest_step(const std::vector<int16_t>& samples, int channel, size_t from, size_t frames);
// First frame from `from` on where a window of `window` frames holds a tone of `hertz`
// (within `tolerance` hertz) louder than `min_peak` on both channels, and no more quiet than
// `quiet_ceiling`, or npos.
size_t find_tone(const std::vector<int16_t>& samples, double hertz, size_t from = 0,
                 double tolerance = 3.0, int min_peak = 1000, size_t window = 4410);
// Waits until the disk driver has written `seconds` of audio after the first sound.
bool wait_sound_for(const player& p, double seconds, duration timeout = 30s);

// A key's effect (volume, pause) is heard within this much audio after the key has acted: the
// queue bound of 0.2 s, a block being converted, the device buffer of 1024 frames and a margin.
constexpr size_t key_effect_frames = output_rate * 45 / 100;

// `count` bytes from the generator `generator`, or from a fresh one started at
// `generator_start`: inputs that look like nothing in particular, the same on every run.
std::string random_bytes(std::mt19937& generator, size_t count);
std::string random_bytes(unsigned generator_start, size_t count);

// Seconds of processor time (user and system, every thread) that process `pid` has used.
double cpu_seconds(pid_t pid);
// The settings a fresh pseudo-terminal starts with.
termios fresh_terminal_settings();

// A loopback HTTP server. The handler gets the request head and the connected socket, and
// writes whatever it likes; the socket is closed when the handler returns.
struct http_request {
    std::string method, path, head;                 // head: request line and headers as received
    std::chrono::steady_clock::time_point received; // when the head was complete
    std::string header(std::string_view name) const;
};
struct http_server {
    using handler = std::function<void(const http_request&, int socket)>;
    explicit http_server(handler on_request);
    ~http_server();
    http_server(const http_server&) = delete;
    http_server& operator=(const http_server&) = delete;
    std::string url(const std::string& path = "/") const;
    // Requests seen so far.
    std::vector<http_request> requests();
    // Asks handlers that wait (see `stopping`) to return, and joins everything.
    void stop();
    bool stopping() const;

    int port = 0;
    struct state;
    state* impl;
};

// A socket listening on a free loopback port, stored in `port`; -1 (and the current test
// failed) when there is none.
int listen_loopback(int* port);
// Stops a loopback server's threads: sets `stopping`, joins `acceptor`, then every thread of
// `connections` (taken under `lock`), and closes `listener`, which it sets to -1.
void stop_server_threads(std::atomic<bool>& stopping, std::thread& acceptor, std::mutex& lock,
                         std::vector<std::thread>& connections, int& listener);

// Writes all of `bytes` to `socket`; false when the peer has gone.
bool send_all(int socket, std::string_view bytes);
// A complete response with Content-Length.
std::string http_response(int status, std::string_view body,
                          std::string_view content_type = "application/json",
                          std::string_view extra_headers = "");

// The first byte that `request` asks for with a "Range: bytes=N-" header, or nothing.
std::optional<size_t> range_start(const http_request& request);
// A response to `request` from a server that takes byte ranges: 206 with the rest of `body`
// from the asked-for byte, or 200 with all of it, with Content-Length and Accept-Ranges. When
// `cut_at` lies beyond the first byte sent, the bytes stop there, short of the declared length,
// as when a connection breaks.
std::string http_range_response(const http_request& request, std::string_view body,
                                std::string_view content_type, size_t cut_at = std::string::npos);

// Sends `body` in the chunked transfer coding, `piece` bytes per chunk, sleeping `pause` after
// every `pause_every` chunks, then the last (empty) chunk. The head ("Transfer-Encoding:
// chunked") is the caller's. False when the peer has gone.
bool send_chunked(int socket, std::string_view body, size_t piece, duration pause = 0ms,
                  int pause_every = 1);

// One ICY metadata block as a server puts it after every `icy-metaint` bytes of audio: a length
// byte (in units of 16 bytes), then "StreamTitle='TITLE';" padded with NULs; without a `title`,
// the single zero byte that says nothing changed.
std::string icy_block(const std::optional<std::string>& title);
// Sends `audio` as an ICY stream: a head with "icy-metaint: `interval`" and `extra_headers`
// (each line with its CRLF), then `interval` bytes of audio at a time, the k-th followed by the
// block of `title_at(k)`, which is asked for each block in turn just before it goes and may
// wait, to pace the stream. False once the peer has gone.
bool send_icy_stream(int socket, std::string_view audio, size_t interval,
                     const std::function<std::optional<std::string>(size_t)>& title_at,
                     std::string_view extra_headers = "");

// A handler that answers "/NAME" with the file NAME of `folder` (200, a type by the name's
// ending: MP3, HLS playlist and segment, PLS, M3U) and anything else with 404.
http_server::handler serve_folder(std::string folder);

// A loopback port on which nothing listens.
int closed_port();

} // namespace e2e

// The player's fixed texts on standard output.
namespace e2e::texts {
inline const std::string banner =
    "====================================\n"
    "          VELTRAMONDE\n"
    "====================================\n"
    "[P] Play/Pause   [+] Aumentar volume   [-] Diminuir volume   [Q] Sair\n"
    "\n";
inline const std::string closing = "\nPlayer encerrado.\n";
inline const std::string paused_line = "\nPlayer: PAUSADO\n";
inline const std::string playing_line = "\nPlayer: TOCANDO\n";
} // namespace e2e::texts

namespace e2e {

// Runs of at least `min_frames` frames over [from, from + frames) in which channel `channel`
// stays within +-`level` (0: exact zeros): each a hole in a steady tone.
struct quiet_run {
    size_t start = 0, frames = 0;
};
std::vector<quiet_run> quiet_runs(const std::vector<int16_t>& samples, int channel, size_t from,
                                  size_t frames, int level, size_t min_frames);

// A piece of a stream and the time, from the stream's start, of the last audio it carries: a
// live source can send it no earlier.
struct timed_piece {
    size_t offset = 0, size = 0;
    double at_seconds = 0;
};
// The pages of the Ogg file `file` (Vorbis or Opus), timed by their granule positions. A page
// that begins a logical stream (a chained file has one after another) starts a new time base
// at the end of the stream before it.
std::vector<timed_piece> ogg_pages(const std::string& file);
// `size` bytes of a constant-rate stream of `bytes_per_second` cut every `seconds`.
std::vector<timed_piece> even_pieces(size_t size, double bytes_per_second, double seconds);

// Sends the `pieces` of `stream` as a live source that has no burst would: each when its last
// audio is due, counted from now, plus a jitter drawn evenly from +-`jitter` by `generator`
// (never before the piece ahead of it). Pieces due at 0 (headers) go at once. Stops early,
// returning false, when the peer has gone or `server` is stopping, or after `until_seconds`.
bool send_paced(int socket, std::string_view stream, const std::vector<timed_piece>& pieces,
                duration jitter, std::mt19937& generator, const http_server& server,
                double until_seconds = 1e9);

} // namespace e2e

namespace e2e {

// Checks on a playing `p` (a terminal as input) whose tone is `hertz`: the volume taken to 0.0
// is silent, and back at 1.0 the tone returns, pause is silent and resume plays on, each within
// `key_effect_frames` of the moment the key's line is on the screen.
void expect_keys_act_within_bound(player& p, double hertz);

// Waits until `p` has played its tone of `hertz` for a while and checks it at its pitch on both
// channels, then quits with "q": status 0 and nothing on standard error.
void expect_tone_then_quit(player& p, double hertz);

} // namespace e2e
