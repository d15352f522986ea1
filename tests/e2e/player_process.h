// The real player as a child process: its arguments, environment, standard input (pipe,
// pseudo-terminal, file or none), what it writes, its status and its fixed texts.
#pragma once
#include "fixtures.h"
#include "user_texts.h"

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>
#include <vector>

namespace e2e {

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

// The player in directory mode ("-a") in the folder `work`, reading from `input`.
run_options directory_mode(const temp_dir& work, input_kind input = input_kind::pipe);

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
    input_kind input = input_kind::pipe;
    bool stdout_on_terminal = false;
    temp_dir dir;
};

// Peak memory of an ended player, every thread (as wait4 reports it), in MiB.
double peak_mib(const player& p);

// Seconds of processor time (user and system, every thread) that process `pid` has used.
double cpu_seconds(pid_t pid);
// The state letter of process `pid` ('T' while it is stopped), or 0 when it is gone.
char process_state(pid_t pid);
// The settings a fresh pseudo-terminal starts with.
termios fresh_terminal_settings();
// Where `actual` differs from `expected`, a line per field; empty when they are the same.
std::string settings_difference(const termios& expected, const termios& actual);

// Checks that `p`, told to quit, ends in order: status 0 within `timeout`, nothing on standard
// error, the closing line last on standard output and, on a pseudo-terminal, the terminal as it
// was before the run.
void expect_orderly_end(player& p, duration timeout = 10s);
// Checks that `p` ends in failure: status 1 within `timeout` and `expected_errors`, exactly, on
// standard error (without the lines of SDL's disk driver); a failure names the caller's line.
// Returns whether both held, for a caller that cannot go on otherwise.
bool expect_failure_end(player& p, const std::string& expected_errors, duration timeout = 10s,
                        std::source_location caller = std::source_location::current());
// Quits `p` with "q" and expects the orderly end; returns the time from the key to the end.
duration quit_in_order(player& p, duration timeout = 10s);

} // namespace e2e
