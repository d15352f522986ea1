// End-to-end harness: processes, terminals, disk-driver audio, fixtures and loopback HTTP.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef VELTRAMONDE_BINARY
#error "VELTRAMONDE_BINARY must name the player executable"
#endif

namespace e2e {

namespace {

using clock = std::chrono::steady_clock;

// Keeps the flags already set and adds O_NONBLOCK, so that read_available can drain a descriptor
// until EAGAIN instead of blocking on it.
void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Appends what `fd` has to `into`; false once the other end has closed.
bool read_available(int fd, std::string& into) {
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            into.append(chunk, static_cast<size_t>(n));
            continue;
        }
        // Nothing more for now, or a signal came first: in both cases the descriptor is still open
        // and the next pump carries on from here.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return true;
        }
        return false; // end of file, or EIO on a terminal whose other side has gone
    }
}

// Erases from the first occurrence of `prefix` through the end of its line, newline included; text
// before it on that line stays. With "ab\nCRIT x\ncd" and "CRIT", `at` is 3 and `end` is 9, so 7
// characters go and "ab\ncd" is left. A last line without a newline is erased to the end of the
// text.
void remove_line(std::string& text, std::string_view prefix) {
    size_t at = text.find(prefix);
    if (at == std::string::npos) {
        return;
    }
    size_t end = text.find('\n', at);
    text.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
}

} // namespace

temp_dir::temp_dir() {
    char pattern[] = "/tmp/veltramonde-e2e-XXXXXX";
    if (!mkdtemp(pattern)) {
        ADD_FAILURE() << "mkdtemp failed";
    }
    path = pattern;
}

// Runs after the test is done with the folder; permissions are restored first, since a test may
// have made a subfolder read-only and rm could not empty it then.
temp_dir::~temp_dir() {
    if (!path.empty()) {
        shell("chmod -R u+rwX '" + path + "' 2>/dev/null; rm -rf '" + path + "'");
    }
}

int shell(const std::string& command) {
    int status = std::system(command.c_str());
    // Only a normal exit has a status to extract; a command ended by a signal, or a failed
    // system() call, gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shell_output(const std::string& command) {
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return text;
    }
    char chunk[4096];
    size_t n;
    // Reads until the command closes its output, so the call lasts as long as the command does.
    // Appending with a length keeps zero bytes in the text.
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        text.append(chunk, n);
    }
    pclose(pipe);
    return text;
}

void make_media(const std::string& args, const std::string& path) {
    std::string error;
    // A fatal assertion only returns from this function; a caller that must not go on without the
    // file has to check for the failure itself.
    ASSERT_TRUE(make_media(args, path, &error)) << error;
}

bool make_media(const std::string& args, const std::string& path, std::string* error) {
    // -y overwrites an existing file instead of asking, and -nostdin with the redirect from
    // /dev/null keeps ffmpeg from taking the test's own input. `args` is pasted in unquoted so
    // that the shell splits it into arguments, while `path` is quoted and must not contain a
    // single quote.
    std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " '" + path + "' </dev/null";
    if (shell(command) != 0) {
        *error = "failed: " + command;
        return false;
    }
    return true;
}

void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty string, the same as an empty file; samples() relies
// on this before the player has created its audio file.
std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Starts from the default run_options and changes only the argument list and the kind of input, so
// callers can adjust the rest before building a player.
run_options on_terminal(const std::string& address) {
    run_options options;
    options.args = {address};
    options.input = input_kind::terminal;
    return options;
}

// Prepares arguments, environment, pipes or terminal and account first, then forks and executes
// the player. The constructor returns without waiting for the exec, so a program that could not be
// started shows up later as exit code 127 from wait_code. Problems before the fork are reported as
// test failures and leave no child behind.
player::player(const run_options& options) {
    std::string binary = options.binary.empty() ? VELTRAMONDE_BINARY : options.binary;
    audio_path = dir.file("out.raw");
    std::vector<std::string> env_strings;
    // An extra entry replaces the inherited one of its name: the first of two would win.
    auto replaced = [&](std::string_view entry) {
        for (const std::string& extra : options.env) {
            // The comparison includes the equals sign, so an extra "LANG=C" replaces "LANG=pt" but
            // leaves "LANGUAGE=pt" alone. An extra entry without an equals sign replaces nothing.
            size_t equals = extra.find('=');
            if (equals != std::string::npos &&
                entry.starts_with(std::string_view(extra).substr(0, equals + 1))) {
                return true;
            }
        }
        return false;
    };
    for (char** e = environ; *e; e++) {
        std::string_view entry(*e);
        // The inherited SDL settings are dropped even when disk audio is off, so the audio driver
        // depends on the test's options and not on the shell that started the tests.
        if (entry.starts_with("SDL_AUDIODRIVER=") || entry.starts_with("SDL_DISKAUDIOFILE=") ||
            entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") || replaced(entry)) {
            continue;
        }
        env_strings.emplace_back(entry);
    }
    // No developer's desktop bus may see a test's player, nor change what it does: unless the
    // test names a bus of its own, the player gets one that does not exist.
    if (!replaced("DBUS_SESSION_BUS_ADDRESS=")) {
        env_strings.push_back("DBUS_SESSION_BUS_ADDRESS=" + absent_session_bus);
    }
    if (options.disk_audio) {
        env_strings.push_back("SDL_AUDIODRIVER=disk");
        env_strings.push_back("SDL_DISKAUDIOFILE=" + audio_path);
    }
    for (const std::string& extra : options.env) {
        env_strings.push_back(extra);
    }
    std::vector<std::string> arg_strings;
    // With a launcher, the launcher's words come first and the player's path becomes one of its
    // arguments; argv0 has no effect in this case.
    if (!options.launcher.empty()) {
        arg_strings = options.launcher;
        arg_strings.push_back(binary);
        arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
    } else if (!options.no_arguments_at_all) {
        arg_strings.push_back(options.argv0.value_or(binary));
        arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
    }
    // These arrays point into arg_strings and env_strings. Any later change to those vectors may
    // move the strings, so the pointers must be collected again after it, as is done below when
    // HOME is replaced.
    std::vector<char*> argv, envp;
    for (std::string& a : arg_strings) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    for (std::string& e : env_strings) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    // in_pipe starts at -1 because it is opened only for piped input; the other two are needed for
    // every kind of input.
    int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    int master = -1, slave = -1;
    if (options.input == input_kind::terminal) {
        termios start{};
        if (options.terminal_start) {
            start = *options.terminal_start;
        }
        // A null settings pointer leaves the new terminal with the system's defaults; a test that
        // supplies terminal_start gets its own settings from the first moment.
        if (openpty(&master, &slave, nullptr, options.terminal_start ? &start : nullptr, nullptr) !=
            0) {
            ADD_FAILURE() << "openpty failed";
            return;
        }
        // Taken before the fork, so that the player cannot have changed the terminal yet; a test
        // can compare it with terminal_settings() after the player has gone.
        tcgetattr(master, &settings_before_start);
    } else if (options.input == input_kind::pipe) {
        if (pipe(in_pipe) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
    }
    // Without a folder of its own the player runs in its scratch folder, so relative files it
    // writes are removed along with it.
    std::string cwd = options.cwd.empty() ? dir.path : options.cwd;
    std::string input_file = options.input_file;
    // Looked up before the fork: the child of a threaded program should only make system calls.
    const passwd* account = options.user.empty() ? nullptr : getpwnam(options.user.c_str());
    if (!options.user.empty() && !account) {
        ADD_FAILURE() << "no user " << options.user;
        return;
    }
    uid_t uid = account ? account->pw_uid : 0;
    gid_t gid = account ? account->pw_gid : 0;
    // Room for 64 groups. When the account has more, getgrouplist returns a negative number and
    // the list falls back to the primary group alone.
    std::vector<gid_t> groups(64);
    if (account) {
        int count = static_cast<int>(groups.size());
        if (getgrouplist(account->pw_name, gid, groups.data(), &count) < 0) {
            count = 1;
            groups[0] = gid;
        }
        groups.resize(static_cast<size_t>(count));
        // The inherited HOME belongs to the user running the tests, so it is replaced by the
        // account's own home folder.
        std::string home = "HOME=" + std::string(account->pw_dir);
        std::erase_if(env_strings, [](const std::string& e) { return e.starts_with("HOME="); });
        env_strings.push_back(home);
        // Erasing and adding entries moved the strings in env_strings, so the old pointers are
        // thrown away and collected anew.
        envp.clear();
        for (std::string& e : env_strings) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        // mkdtemp creates the folder for its owner only, so the other account could not even enter
        // it before this change of owner. The terminal is handed over too, when there is one.
        if (chown(dir.path.c_str(), uid, gid) != 0 ||
            (slave >= 0 && fchown(slave, uid, gid) != 0)) {
            ADD_FAILURE() << "cannot hand the player's folder or terminal to " << options.user;
            return;
        }
    }

    pid = fork();
    if (pid == 0) {
        // A background job of a non-interactive shell starts with SIGINT ignored; the player
        // must get the default actions, as from an interactive terminal.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) {
            signal(s, SIG_DFL);
        }
        // The new session has to come before TIOCSCTTY: only a session leader without a
        // controlling terminal can take one. It also detaches the player from the terminal the
        // tests run in.
        setsid();
        if (options.input == input_kind::terminal) {
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
            // With stdout_on_terminal false, keys still come from the terminal while standard
            // output goes to a pipe, as when a user redirects the output to a file.
            dup2(options.stdout_on_terminal ? slave : out_pipe[1], 1);
        } else {
            if (options.input == input_kind::pipe) {
                dup2(in_pipe[0], 0);
            } else if (options.input == input_kind::file) {
                int fd = open(input_file.c_str(), O_RDONLY);
                dup2(fd, 0);
            } else {
                close(0);
            }
            dup2(out_pipe[1], 1);
        }
        dup2(err_pipe[1], 2);
        // By now descriptors 0 to 2 are in place. Everything else inherited is closed, above all
        // the copies of the pipe ends: a write end of in_pipe left open here would keep the player
        // from ever seeing the end of its input.
        for (int fd = 3; fd < 1024; fd++) {
            close(fd);
        }
        if (options.input == input_kind::closed) {
            close(0);
        }
        // Groups first and user last: after setuid gives up root the process may no longer change
        // its groups. The codes 125, 126 and 127 tell a failed change of account, a failed chdir
        // and a failed exec apart.
        if (account && (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 ||
                        setuid(uid) != 0)) {
            _exit(125);
        }
        // Done after the change of account, so access to the folder is checked with the rights the
        // player will have.
        if (chdir(cwd.c_str()) != 0) {
            _exit(126);
        }
        if (!options.launcher.empty()) {
            // A launcher is looked up in PATH like a shell command, while the player below is
            // started from its exact path.
            execvpe(argv[0], argv.data(), envp.data());
        } else {
            execve(binary.c_str(), argv.data(), envp.data());
        }
        _exit(127);
    }
    // The parent must drop its copies of the write ends; otherwise reading would not reach the end
    // of file after the player exits.
    close(out_pipe[1]);
    close(err_pipe[1]);
    stdout_fd = out_pipe[0];
    stderr_fd = err_pipe[0];
    if (options.input == input_kind::terminal) {
        // As long as the parent held the slave side open, the master would not report a hangup
        // when the player goes.
        close(slave);
        input_fd = master;
        if (options.stdout_on_terminal) {
            close(stdout_fd);
            // A second descriptor for the same master lets input and output be closed separately.
            // Both share one set of status flags, so making stdout_fd nonblocking below makes
            // input_fd nonblocking as well.
            stdout_fd = dup(master);
        }
    } else if (options.input == input_kind::pipe) {
        close(in_pipe[0]);
        input_fd = in_pipe[1];
    }
    set_nonblocking(stdout_fd);
    set_nonblocking(stderr_fd);
}

// Kills and reaps a player that is still running, so that no process outlives its test. Once
// `status` is set the process has been reaped and its number may belong to another one, hence the
// check before the kill.
player::~player() {
    if (pid > 0 && !status) {
        ::kill(pid, SIGKILL);
        int s;
        waitpid(pid, &s, 0);
    }
    for (int fd : {input_fd, stdout_fd, stderr_fd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void player::send(std::string_view bytes) {
    // Input must be a pipe or terminal that close_input has not closed yet.
    ASSERT_GE(input_fd, 0);
    while (!bytes.empty()) {
        ssize_t n = write(input_fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ASSERT_GT(n, 0) << strerror(errno);
        // A write may take only part of the bytes; the rest goes out in the next round.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Closes the test's end of the input. For a pipe the player then reads end of file; for a terminal
// that also carries standard output, the duplicate in stdout_fd keeps the master open. Setting -1
// keeps the destructor from closing the number a second time.
void player::close_input() {
    if (input_fd >= 0) {
        close(input_fd);
        input_fd = -1;
    }
}

// Moves whatever the player prints into `out` and `err` until the time is over, even if something
// arrives early; it returns sooner only when both streams have hung up. A zero duration still
// polls once and collects what is ready.
void player::pump(duration for_at_most) {
    auto deadline = clock::now() + for_at_most;
    for (;;) {
        pollfd fds[2] = {{stdout_fd, POLLIN, 0}, {stderr_fd, POLLIN, 0}};
        auto left = std::chrono::duration_cast<duration>(deadline - clock::now()).count();
        int ready = poll(fds, 2, left > 0 ? static_cast<int>(left) : 0);
        if (ready > 0) {
            if (fds[0].revents) {
                read_available(stdout_fd, out);
            }
            if (fds[1].revents) {
                read_available(stderr_fd, err);
            }
            // An end of file keeps reporting as ready; stop rather than spin.
            if ((fds[0].revents & (POLLHUP | POLLERR)) && (fds[1].revents & (POLLHUP | POLLERR))) {
                return;
            }
        }
        if (clock::now() >= deadline) {
            return;
        }
        if (ready <= 0) {
            continue;
        }
    }
}

// Tests `done` between pumps of 10 ms, so the player's pipes keep being emptied and it cannot
// block on a full one while the test waits. The condition is tested before the deadline, so a zero
// timeout still gives one test, and output gathered by the last pump still counts.
static bool wait_until(const std::function<bool()>& done, player& p, duration timeout) {
    auto deadline = clock::now() + timeout;
    while (!done()) {
        if (clock::now() >= deadline) {
            return false;
        }
        p.pump(10ms);
    }
    return true;
}

// Searches everything gathered in `out`, not just new output, so text that came before the call
// matches at once.
bool player::wait_stdout(std::string_view needle, duration timeout) {
    return wait_until([&] { return out.find(needle) != std::string::npos; }, *this, timeout);
}

bool player::wait_stderr(std::string_view needle, duration timeout) {
    return wait_until([&] { return err.find(needle) != std::string::npos; }, *this, timeout);
}

// Reads the settings through the master side, which shows those of the player's terminal. It needs
// terminal input that is still open; if the query fails the result is all zeros.
termios player::terminal_settings() const {
    termios settings{};
    tcgetattr(input_fd, &settings);
    return settings;
}

bool player::wait_raw_mode(duration timeout) {
    return wait_until(
        [&] {
            termios t = terminal_settings();
            // Both flags must be off: the player then gets keys as they are typed, without waiting
            // for a line, and the terminal does not echo them.
            return (t.c_lflag & (ECHO | ICANON)) == 0;
        },
        *this, timeout);
}

// Returns the raw wait status, or nothing when the time runs out. The process can be reaped only
// once, so the first result is kept in `status` and later calls return it at once; wait4 also
// fills `usage` at that moment.
std::optional<int> player::wait_exit(duration timeout) {
    if (status) {
        return status;
    }
    auto deadline = clock::now() + timeout;
    for (;;) {
        int s;
        pid_t done = wait4(pid, &s, WNOHANG, &usage);
        if (done == pid) {
            status = s;
            // Collects the last output still sitting in the pipes or terminal. This usually ends
            // well before 50 ms, because pump returns once both streams hang up.
            pump(50ms);
            return status;
        }
        if (clock::now() >= deadline) {
            return std::nullopt;
        }
        pump(10ms);
    }
}

// Turns the raw status into one number: the exit code when the player exited by itself, or the
// negated signal number when a signal ended it. A player killed with SIGKILL gives -9, so the two
// cases cannot be confused.
std::optional<int> player::wait_code(duration timeout) {
    std::optional<int> s = wait_exit(timeout);
    if (!s) {
        return s;
    }
    return WIFEXITED(*s) ? WEXITSTATUS(*s) : -WTERMSIG(*s);
}

void player::kill_now(int signal) {
    // After reaping, the process number may have been given to another process, so nothing is sent
    // then.
    if (pid > 0 && !status) {
        ::kill(pid, signal);
    }
}

// Asks by trying to reap without waiting. A player found to have ended is therefore reaped here,
// with `status` and `usage` set, which is why this method is not const.
bool player::running() {
    return !wait_exit(0ms);
}

// Works on a copy, so `err` keeps the lines that SDL's disk driver prints on each start. Without
// their removal no test using disk audio could expect an empty error output.
std::string player::errors() const {
    std::string text = err;
    remove_line(text, "CRITICAL: You are using the SDL disk i/o audio driver!");
    remove_line(text, "CRITICAL:  Writing to file [");
    return text;
}

// Reads the whole file as 16-bit samples in the machine's byte order, left and right alternating.
// It may be called while the player is writing: an odd last byte is dropped by the division, and
// half a frame is ignored by frame_count.
std::vector<int16_t> player::samples() const {
    std::string bytes = read_file(audio_path);
    std::vector<int16_t> values(bytes.size() / 2);
    if (!values.empty()) { // an empty vector's data() may be null
        memcpy(values.data(), bytes.data(), values.size() * 2);
    }
    return values;
}

// The size in bytes so far, 4 per frame (two channels of 2 bytes). It is 0 until the player has
// created the file.
size_t player::audio_bytes() const {
    struct stat st;
    return stat(audio_path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

bool player::wait_audio_bytes(size_t bytes, duration timeout) {
    return wait_until([&] { return audio_bytes() >= bytes; }, *this, timeout);
}

size_t frame_count(const std::vector<int16_t>& samples) {
    // Two samples make a frame; an unpaired last one is not counted, so 7 samples are 3 frames.
    return samples.size() / 2;
}

// Finds the first frame at or after `from` where either channel is strictly louder than the
// threshold. The result is a frame number, not a sample index, and npos when there is no such
// frame or `from` lies past the end.
size_t first_sound(const std::vector<int16_t>& samples, int threshold, size_t from) {
    for (size_t f = from; f < frame_count(samples); f++) {
        if (std::abs(samples[2 * f]) > threshold || std::abs(samples[2 * f + 1]) > threshold) {
            return f;
        }
    }
    return std::string::npos;
}

size_t last_sound(const std::vector<int16_t>& samples, int threshold) {
    // The comparison sees the value before the decrement, so 3 frames are visited as 2, 1, 0 and
    // the unsigned counter stops without wrapping inside the loop.
    for (size_t f = frame_count(samples); f-- > 0;) {
        if (std::abs(samples[2 * f]) > threshold || std::abs(samples[2 * f + 1]) > threshold) {
            return f;
        }
    }
    return std::string::npos;
}

// The largest jump between neighbouring frames of one channel, which shows a click or a cut in a
// smooth tone. Frames of 100, -200 and 50 have steps of 300 and 250, so the result is 300. The
// loop starts at `from` + 1, so the step into the window from the frame before it is not counted.
int largest_step(const std::vector<int16_t>& samples, int channel, size_t from, size_t frames) {
    size_t end = std::min(frame_count(samples), from + frames);
    int largest = 0;
    for (size_t f = from + 1; f < end; f++) {
        int step = samples[2 * f + channel] - samples[2 * (f - 1) + channel];
        largest = std::max(largest, std::abs(step));
    }
    return largest;
}

namespace {

// Declared ahead of its definition because find_tone needs the plain measurement: frequency()
// would record a test failure for each window with a gap, and such windows are normal during a
// search.
double crossing_frequency(const std::vector<int16_t>& samples, int channel, size_t from,
                          size_t frames);

} // namespace

size_t find_tone(const std::vector<int16_t>& samples, double hertz, size_t from, double tolerance,
                 int min_peak, size_t window) {
    // Windows overlap by three quarters, so the returned frame is exact only to a quarter of a
    // window. `window` must be at least 4, or the step would be zero and the loop would not
    // advance.
    for (size_t f = from; f + window <= frame_count(samples); f += window / 4) {
        bool found = true;
        for (int channel : {0, 1}) {
            // Both channels must pass all three tests. The cheap peak test comes first and,
            // through the short circuit, spares silent windows the other two.
            found = found && peak(samples, channel, f, window) > min_peak &&
                    quiet_share(samples, channel, f, window) <= quiet_ceiling &&
                    std::abs(crossing_frequency(samples, channel, f, window) - hertz) <= tolerance;
        }
        if (found) {
            return f;
        }
    }
    return std::string::npos;
}

// Waits until the file reaches `seconds` beyond the first sound; silence after that point counts
// towards the time too. It reads the file anew in each round and does not pump, so what the player
// prints meanwhile waits in its pipes or terminal.
bool wait_sound_for(const player& p, double seconds, duration timeout) {
    auto deadline = clock::now() + timeout;
    auto needed = static_cast<size_t>(seconds * output_rate);
    for (;;) {
        std::vector<int16_t> audio = p.samples();
        size_t start = first_sound(audio);
        if (start != std::string::npos && frame_count(audio) >= start + needed) {
            return true;
        }
        if (clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
}

// Advances the caller's generator, so successive calls give different bytes, while the whole
// sequence repeats for the same starting value.
std::string random_bytes(std::mt19937& generator, size_t count) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(count, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(byte(generator));
    }
    return bytes;
}

// Equal arguments give equal bytes, whatever was drawn elsewhere, since the generator lives only
// for this call.
std::string random_bytes(unsigned generator_start, size_t count) {
    std::mt19937 generator(generator_start);
    return random_bytes(generator, count);
}

// Values within this distance of zero count as quiet, in runs of at least `quiet_run_frames`.
constexpr int quiet_level = 16;
// A tone passes near zero twice in each cycle, so a few quiet samples are normal; only a run this
// long counts as a gap.
constexpr size_t quiet_run_frames = 64;

// Returns the quiet part, from 0 to 1, of the worst stretch of quiet_span frames within the
// window, so one short dropout is not averaged away over a long window. With a span of 4 and marks
// 0 1 1 1 0, the most inside one span is 3 and the result is 0.75. An empty window gives 0.
double quiet_share(const std::vector<int16_t>& samples, int channel, size_t from, size_t frames) {
    size_t end = std::min(frame_count(samples), from + frames);
    if (end <= from) {
        return 0;
    }
    // Marks every frame that belongs to a long enough quiet run, then slides the span over the
    // marks.
    std::vector<char> quiet(end - from, 0);
    for (const quiet_run& run :
         quiet_runs(samples, channel, from, frames, quiet_level, quiet_run_frames)) {
        // Runs carry frame numbers of the whole recording, while the marks begin at the window,
        // hence the subtraction of `from`.
        std::fill(quiet.begin() + static_cast<long>(run.start - from),
                  quiet.begin() + static_cast<long>(run.start - from + run.frames), 1);
    }
    size_t span = std::min(quiet_span, end - from);
    size_t in_span = 0, most = 0;
    for (size_t i = 0; i < quiet.size(); i++) {
        in_span += quiet[i];
        // Drops the mark that has just left the span, so in_span covers the latest `span` frames
        // and the whole pass takes one step per frame.
        if (i >= span) {
            in_span -= quiet[i - span];
        }
        most = std::max(most, in_span);
    }
    return static_cast<double>(most) / static_cast<double>(span);
}

// Measures the pitch and also records a test failure when the window holds too much silence, so
// that a stutter is reported as such. The expectation is not fatal: the pitch is still measured
// and returned.
double frequency(const std::vector<int16_t>& samples, int channel, size_t from, size_t frames) {
    double share = quiet_share(samples, channel, from, frames);
    EXPECT_LE(share, quiet_ceiling)
        << "the sound drops out: channel " << channel << " is quiet for " << share * 100
        << " % of the worst " << std::min(quiet_span, frames) * 1000 / output_rate
        << " ms of the window of frames " << from << " to " << from + frames
        << ", above the ceiling of " << quiet_ceiling * 100 << " % (a stutter, not a pitch error)";
    return crossing_frequency(samples, channel, from, frames);
}

namespace {

// Estimates the pitch as whole periods divided by the time they take. Crossings at frames 10, 110
// and 210 make 2 periods in 200 frames, so the result is output_rate / 100. It returns 0 when no
// stretch holds a full period, as in silence.
double crossing_frequency(const std::vector<int16_t>& samples, int channel, size_t from,
                          size_t frames) {
    size_t end = std::min(frame_count(samples), from + frames);
    if (end <= from + 1) {
        return 0;
    }
    // Rising zero crossings, interpolated, counted over the stretches of sound between gaps:
    // when the device runs dry for a moment on a loaded machine, the silence it plays is left
    // out of the time, so that a gap does not read as a lower pitch.
    double time = 0;
    int crossings = 0;
    // -1 means that the stretch has no crossing yet; real positions are not negative.
    double first = -1, last = -1;
    int stretch_crossings = 0;
    size_t quiet_run = 0;
    // Adds the finished stretch to the totals, from its first to its last crossing. A stretch with
    // a single crossing holds no full period and adds nothing.
    auto close_stretch = [&] {
        if (stretch_crossings > 0) {
            time += last - first;
            crossings += stretch_crossings;
        }
        first = last = -1;
        stretch_crossings = 0;
    };
    for (size_t f = from + 1; f < end; f++) {
        int a = samples[2 * (f - 1) + channel], b = samples[2 * f + channel];
        if (std::abs(b) <= quiet_level) {
            // Equality closes the stretch just once per gap, on the frame where the run becomes
            // long enough. Shorter quiet runs leave the stretch open.
            if (++quiet_run == quiet_run_frames) {
                close_stretch();
            }
        } else {
            quiet_run = 0;
        }
        if (a < 0 && b >= 0 && quiet_run < quiet_run_frames) {
            // Straight-line interpolation between two samples: -100 at frame 9 and 300 at frame 10
            // cross zero at 9 + 100/400 = 9.25. Whole frames alone would make short windows too
            // coarse.
            double at = static_cast<double>(f - 1) + static_cast<double>(-a) / (b - a);
            // The first crossing only marks where the time starts; each later one completes a
            // period.
            if (first < 0) {
                first = at;
            } else {
                stretch_crossings++;
            }
            last = at;
        }
    }
    // The last stretch usually ends with the window and not with a gap, so it has to be added
    // here.
    close_stretch();
    if (crossings < 1) {
        return 0;
    }
    return crossings * output_rate / time;
}

} // namespace

int peak(const std::vector<int16_t>& samples, int channel, size_t from, size_t frames) {
    size_t end = std::min(frame_count(samples), from + frames);
    int largest = 0;
    for (size_t f = from; f < end; f++) {
        // Widened to int so that -32768 has a positive counterpart. An empty window gives 0.
        largest = std::max(largest, std::abs(static_cast<int>(samples[2 * f + channel])));
    }
    return largest;
}

// Processor time used so far, user and system together, or -1 when the process has no readable
// entry in /proc. The counts are in clock ticks: 250 ticks at 100 per second are 2.5 seconds.
double cpu_seconds(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself contain spaces or parentheses, so the
    // fields are counted from the last closing one.
    size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) {
        return -1;
    }
    // After the command name: the state (field 3), then 10 fields before utime and stime.
    std::istringstream fields(stat.substr(name_end + 2));
    std::string field;
    for (int i = 0; i < 11; i++) {
        fields >> field;
    }
    long long user = 0, system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Opens a terminal just to read the system's default settings, for comparison with those a player
// starts with or leaves behind. If none can be opened, the result is all zeros.
termios fresh_terminal_settings() {
    int master = -1, slave = -1;
    termios settings{};
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
        tcgetattr(slave, &settings);
        close(master);
        close(slave);
    }
    return settings;
}

// Finds a header without regard to case and returns its value without leading blanks; a missing
// header and an empty one both give "". The first of several wins.
std::string http_request::header(std::string_view name) const {
    std::string lower_head = head, lower_name(name);
    for (char& c : lower_head) {
        c = static_cast<char>(tolower(c));
    }
    for (char& c : lower_name) {
        c = static_cast<char>(tolower(c));
    }
    // The line break before the name keeps the request line and the middle of other names from
    // matching: "Range" is not found in "X-Range:".
    size_t at = lower_head.find("\r\n" + lower_name + ":");
    if (at == std::string::npos) {
        return "";
    }
    // Skips the two line-break characters, the name and the colon. Lowering the case keeps the
    // length, so a position found in lower_head also holds in `head`, whose original spelling is
    // returned.
    size_t start = at + 3 + lower_name.size();
    size_t end = head.find("\r\n", start);
    std::string value = head.substr(start, end - start);
    value.erase(0, value.find_first_not_of(" \t"));
    return value;
}

// Shared by the server object, the accepting thread and one thread per connection. `lock` guards
// `seen` and `connections`. The threads hold plain pointers to it, so it may be deleted only after
// all of them have been joined.
struct http_server::state {
    int listener = -1;
    handler on_request;
    std::atomic<bool> stopping{false};
    std::mutex lock;
    std::vector<http_request> seen;
    std::vector<std::thread> connections;
    std::thread acceptor;
};

// Listens on a port chosen by the system and stores it in `port`, then accepts connections on a
// thread of its own. The handler runs on a separate thread per connection, so it must cope with
// several calls at once. If listening fails, no thread is started.
http_server::http_server(handler on_request) : impl(new state) {
    impl->on_request = std::move(on_request);
    impl->listener = listen_loopback(&port);
    if (impl->listener < 0) {
        return;
    }
    impl->acceptor = std::thread([s = impl] {
        for (;;) {
            pollfd fd{s->listener, POLLIN, 0};
            // The wait is cut into 50 ms pieces because nothing wakes poll when the server is
            // stopped; the flag is looked at after each piece without a connection.
            if (poll(&fd, 1, 50) <= 0) {
                if (s->stopping) {
                    return;
                }
                continue;
            }
            int client = accept(s->listener, nullptr, nullptr);
            if (client < 0) {
                continue;
            }
            // stop_server_threads empties this vector from another thread, so additions need the
            // lock.
            std::lock_guard guard(s->lock);
            s->connections.emplace_back([s, client] {
                std::string head;
                char c;
                // Reading byte by byte stops exactly after the blank line, so a request body is
                // still unread when the handler gets the socket. If the client closes early, the
                // handler is called with the part that came.
                while (head.find("\r\n\r\n") == std::string::npos && read(client, &c, 1) == 1) {
                    head += c;
                }
                http_request request;
                request.head = head;
                request.received = clock::now();
                std::istringstream line(head);
                line >> request.method >> request.path;
                {
                    // Recorded before the handler runs, so requests() already shows a request
                    // whose answer is still being sent.
                    std::lock_guard guard(s->lock);
                    s->seen.push_back(request);
                }
                s->on_request(request, client);
                // The server closes the socket, so handlers must not. Shutting down first ends the
                // connection even if a player forked meanwhile still holds a copy of the
                // descriptor; close alone would wait for the last copy.
                shutdown(client, SHUT_RDWR);
                close(client);
            });
        }
    });
}

// Threads use `impl` until they are joined, so stop() has to come before the delete.
http_server::~http_server() {
    stop();
    delete impl;
}

// Returns a listening socket that the caller must close, or -1 after recording a test failure. The
// port in `address` is left at zero, which lets the system pick a free one; getsockname then reads
// back which one it was.
int listen_loopback(int* port) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "cannot listen on loopback: " << strerror(errno);
        close(listener);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return listener;
}

// The order matters. The flag ends the accepting thread, and after its join no connection can be
// added; only then are the connection threads collected and joined, and the listener is closed
// last because the accepting thread polls it. A second call finds nothing left to do, so stopping
// explicitly before destruction works.
void stop_server_threads(std::atomic<bool>& stopping, std::thread& acceptor, std::mutex& lock,
                         std::vector<std::thread>& connections, int& listener) {
    stopping = true;
    if (acceptor.joinable()) {
        acceptor.join();
    }
    std::vector<std::thread> taken;
    {
        // The threads are taken out under the lock but joined without it: a connection thread
        // needs the same lock to record its request, and joining while holding it could wait
        // forever.
        std::lock_guard guard(lock);
        taken.swap(connections);
    }
    for (std::thread& t : taken) {
        t.join();
    }
    if (listener >= 0) {
        close(listener);
        listener = -1;
    }
}

void http_server::stop() {
    stop_server_threads(impl->stopping, impl->acceptor, impl->lock, impl->connections,
                        impl->listener);
}

// For handlers that send over a long time: stop() waits for them to return, so they should check
// this and give up, as send_paced does.
bool http_server::stopping() const {
    return impl->stopping;
}

std::string http_server::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

std::vector<http_request> http_server::requests() {
    // Returns a copy made under the lock, since connection threads may add to the list at any
    // moment.
    std::lock_guard guard(impl->lock);
    return impl->seen;
}

// Sends everything, however many calls it takes; false means the connection failed. MSG_NOSIGNAL
// turns a client that has hung up into an error return, where SIGPIPE would by default end the
// whole test program.
bool send_all(int socket, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Builds a complete response with a length that matches the body. Each line in `extra_headers`
// must end with its own "\r\n", because the blank line that ends the head is added right behind
// them.
std::string http_response(int status, std::string_view body, std::string_view content_type,
                          std::string_view extra_headers) {
    std::string reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Status";
    std::string response = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    response += "Content-Type: " + std::string(content_type) + "\r\n";
    response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    response += "Connection: close\r\n";
    response += extra_headers;
    response += "\r\n";
    response += body;
    return response;
}

std::optional<size_t> range_start(const http_request& request) {
    std::string range = request.header("Range");
    if (!range.starts_with("bytes=")) {
        return std::nullopt;
    }
    // The conversion stops at the first character that is not a digit, so "bytes=100-" and
    // "bytes=100-199" both give 100; the end of the range is ignored.
    return static_cast<size_t>(std::stoull(range.substr(6)));
}

// Answers from the requested byte on and can break off early on purpose. For a body of 1000 bytes
// and "bytes=400-" the head says 206, a length of 600 and "400-999/1000". A request from byte 0,
// or without a range, gets a plain 200.
std::string http_range_response(const http_request& request, std::string_view body,
                                std::string_view content_type, size_t cut_at) {
    size_t from = std::min(range_start(request).value_or(0), body.size());
    std::string response = from > 0 ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    response += "Content-Type: " + std::string(content_type) + "\r\n";
    response += "Content-Length: " + std::to_string(body.size() - from) + "\r\n";
    response += "Accept-Ranges: bytes\r\n";
    if (from > 0) {
        response += "Content-Range: bytes " + std::to_string(from) + "-" +
                    std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) + "\r\n";
    }
    response += "Connection: close\r\n\r\n";
    // The announced length stays that of the full rest, so a cut looks like a lost connection:
    // with `from` 400 and cut_at 700 only 300 of 600 bytes follow. A request starting at or after
    // the cut gets everything, which lets a resumed download finish; cut_at 0 does not cut.
    size_t end = cut_at > from ? std::min(cut_at, body.size()) : body.size();
    response += body.substr(from, end - from);
    return response;
}

// Sends only the chunked body; the caller must already have sent a head announcing that encoding.
// `piece` and `pause_every` must be greater than zero: an empty piece would not shorten the body,
// and the count is divided by `pause_every` even without a pause.
bool send_chunked(int socket, std::string_view body, size_t piece, duration pause,
                  int pause_every) {
    // Each chunk goes out on its own, so the client sees the body arrive in many reads.
    int one = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int sent = 0;
    while (!body.empty()) {
        std::string_view part = body.substr(0, piece);
        body.remove_prefix(part.size());
        char size_line[32];
        // Chunk sizes are written in hexadecimal, so a piece of 4096 bytes starts with "1000".
        snprintf(size_line, sizeof size_line, "%zx\r\n", part.size());
        if (!send_all(socket, size_line) || !send_all(socket, part) || !send_all(socket, "\r\n")) {
            return false;
        }
        if (++sent % pause_every == 0 && pause > 0ms) {
            std::this_thread::sleep_for(pause);
        }
    }
    // A chunk of size zero marks the regular end of the body; without it the client would take the
    // closed connection for a broken transfer.
    return send_all(socket, "0\r\n\r\n");
}

// Builds one metadata block: a length byte counting units of 16, then the text padded with zeros.
// The title "Abc" makes 18 characters, so units is (18 + 15) / 16 = 2 and the block has 33 bytes.
// No title gives the single byte 0, meaning no news. The count must fit one byte, so the text may
// have at most 4080 bytes.
std::string icy_block(const std::optional<std::string>& title) {
    if (!title) {
        return std::string(1, '\0');
    }
    std::string text = "StreamTitle='" + *title + "';";
    size_t units = (text.size() + 15) / 16;
    text.resize(units * 16, '\0');
    return static_cast<char>(units) + text;
}

bool send_icy_stream(int socket, std::string_view audio, size_t interval,
                     const std::function<std::optional<std::string>(size_t)>& title_at,
                     std::string_view extra_headers) {
    std::string head =
        "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-metaint: " + std::to_string(interval) +
        "\r\n" + std::string(extra_headers) + "\r\n";
    if (!send_all(socket, head)) {
        return false;
    }
    // Sends `interval` audio bytes and then a metadata block, with title_at given the block's
    // number from 0. Audio short of a full interval at the end is not sent: 2500 bytes at 1000
    // make two rounds. `interval` must not be zero, or the loop would not end.
    for (size_t k = 0; audio.size() >= interval; k++) {
        if (!send_all(socket, audio.substr(0, interval)) ||
            !send_all(socket, icy_block(title_at(k)))) {
            return false;
        }
        audio.remove_prefix(interval);
    }
    return true;
}

// Returns a handler that owns a copy of the folder's name, so it may outlive the caller's string.
// Files are read on each request, so a change made between two requests is served.
http_server::handler serve_folder(std::string folder) {
    return [folder](const http_request& request, int socket) {
        std::string name = request.path.empty() ? "" : request.path.substr(1);
        struct stat st;
        std::string path = folder + "/" + name;
        // Only regular files directly in the folder are served. A name with a slash is refused,
        // and "." and ".." fail the regular-file test, so all of these get a 404.
        if (name.empty() || name.find('/') != std::string::npos || stat(path.c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode)) {
            send_all(socket, http_response(404, "", "text/plain"));
            return;
        }
        std::string type = "application/octet-stream";
        for (auto [ending, known] : {std::pair{".mp3", "audio/mpeg"},
                                     {".m3u8", "application/vnd.apple.mpegurl"},
                                     {".ts", "video/mp2t"},
                                     {".pls", "audio/x-scpls"},
                                     {".m3u", "audio/x-mpegurl"}}) {
            // The order of the endings does not matter: a name ending in ".m3u8" does not end in
            // ".m3u".
            if (name.ends_with(ending)) {
                type = known;
            }
        }
        send_all(socket, http_response(200, read_file(path), type));
    };
}

// Lets the system pick a free port and gives it back at once. The socket never listens, so a
// connection to that port is refused, which serves tests of an unreachable server.
int closed_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

} // namespace e2e

namespace e2e {

// Lists the stretches of at least `min_frames` where one channel stays within `level` of zero.
// With level 16, a minimum of 3 and the values 0, 5, -3, 100, 2, the result is one run, start 0
// and length 3; the last run is too short. Runs are clipped to the window, so silence that began
// earlier is counted from `from`.
std::vector<quiet_run> quiet_runs(const std::vector<int16_t>& samples, int channel, size_t from,
                                  size_t frames, int level, size_t min_frames) {
    std::vector<quiet_run> runs;
    size_t end = std::min(frame_count(samples), from + frames);
    size_t run = 0;
    // Goes one step past the window so that a run reaching its end is closed too; the f < end test
    // keeps that step from reading a sample.
    for (size_t f = from; f <= end; f++) {
        if (f < end && std::abs(samples[2 * f + channel]) <= level) {
            run++;
            continue;
        }
        if (run >= min_frames) {
            runs.push_back({f - run, run});
        }
        run = 0;
    }
    return runs;
}

namespace {

uint32_t little_endian_32(const unsigned char* p) {
    // The top byte is widened before the shift, since shifting it as an int could reach the sign
    // bit. The bytes 80 BB 00 00 give 48000.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace

// Splits an Ogg file into its pages, each with the playing time reached at its end, so that
// send_paced can send them like a live station. It stops at the first page that is incomplete or
// does not start with "OggS", and returns those before it.
std::vector<timed_piece> ogg_pages(const std::string& file) {
    std::vector<timed_piece> pages;
    const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
    double base = 0, last = 0;
    uint32_t rate = 0;
    size_t at = 0;
    while (at + 27 <= file.size() && memcmp(bytes + at, "OggS", 4) == 0) {
        const unsigned char* page = bytes + at;
        size_t segments = page[26], body = 0;
        if (at + 27 + segments > file.size()) {
            break;
        }
        // The body length is the sum of the segment table: two segments of 255 and 45 bytes make
        // 300, and the page is 27 + 2 + 300 = 329 bytes long.
        for (size_t i = 0; i < segments; i++) {
            body += page[27 + i];
        }
        size_t size = 27 + segments + body;
        if (at + size > file.size()) {
            break;
        }
        const unsigned char* content = page + 27 + segments;
        bool begins_stream = page[5] & 0x02;
        if (begins_stream && body >= 16 && memcmp(content, "\x01vorbis", 7) == 0) {
            // Each link of a chained file counts from zero again, so its times are added to the
            // end of the link before. If that ended at 2.0 s, granule 22050 at 44100 Hz means 2.5
            // s.
            base = last;
            rate = little_endian_32(content + 12);
        } else if (begins_stream && body >= 8 && memcmp(content, "OpusHead", 8) == 0) {
            base = last;
            rate = 48000; // Opus granule positions count at 48 kHz whatever the input rate
        }
        uint64_t granule =
            little_endian_32(page + 6) | (static_cast<uint64_t>(little_endian_32(page + 10)) << 32);
        // All bits set means that no packet ends on this page, so the time stays where it was. The
        // rate is checked because no time can be computed before a known stream header.
        if (granule != ~uint64_t{0} && rate > 0) {
            last = base + static_cast<double>(granule) / rate;
        }
        // The first page of a stream carries headers and no sound, so it is due as soon as the
        // stream begins.
        pages.push_back({at, size, begins_stream ? base : last});
        at += size;
    }
    return pages;
}

// Cuts a stream of constant bit rate into pieces due when their last byte would have been
// produced. For 2500 bytes at 1000 per second and 1 second, they end at 1.0, 2.0 and 2.5 s, the
// last with 500 bytes. The rate times `seconds` must be at least 1, or the step would be zero and
// the loop would not advance.
std::vector<timed_piece> even_pieces(size_t size, double bytes_per_second, double seconds) {
    std::vector<timed_piece> pieces;
    size_t step = static_cast<size_t>(bytes_per_second * seconds);
    for (size_t at = 0; at < size; at += step) {
        size_t piece = std::min(step, size - at);
        pieces.push_back({at, piece, static_cast<double>(at + piece) / bytes_per_second});
    }
    return pieces;
}

// Sends each piece at its time, shifted at random by up to `jitter` either way. True means that
// everything was sent; false means that until_seconds was passed, the server is stopping or the
// client has gone. The pieces must be in sending order and lie within `stream`.
bool send_paced(int socket, std::string_view stream, const std::vector<timed_piece>& pieces,
                duration jitter, std::mt19937& generator, const http_server& server,
                double until_seconds) {
    std::uniform_int_distribution<long> spread(-jitter.count(), jitter.count());
    auto start = clock::now();
    auto previous = start;
    for (const timed_piece& piece : pieces) {
        if (piece.at_seconds > until_seconds) {
            return false;
        }
        // Counted from the common start and not from the last piece, so delays in sending do not
        // add up.
        auto due = start + std::chrono::duration_cast<clock::duration>(
                               std::chrono::duration<double>(piece.at_seconds));
        // Pieces due at time 0, such as stream headers, go out at once and draw nothing from the
        // generator.
        if (piece.at_seconds > 0) {
            due += std::chrono::milliseconds(spread(generator));
        }
        // Jitter could put a piece before its predecessor; this keeps the due times from going
        // backwards.
        due = std::max(due, previous);
        while (clock::now() < due) {
            if (server.stopping()) {
                return false;
            }
            // Sleeps at most 5 ms at a time so that a stopping server is noticed soon even during
            // a long wait.
            std::this_thread::sleep_for(std::min<clock::duration>(due - clock::now(), 5ms));
        }
        previous = due;
        if (!send_all(socket, stream.substr(piece.offset, piece.size))) {
            return false;
        }
    }
    return true;
}

} // namespace e2e

namespace e2e {

namespace {

// Checks both channels for the pitch, within 2 Hz, and for a clear level, since a very faint tone
// would still have the right pitch. A window without sound measures as 0 Hz and fails.
void expect_tone_after(const std::vector<int16_t>& audio, size_t from, size_t frames,
                       double hertz) {
    for (int channel : {0, 1}) {
        SCOPED_TRACE(channel == 0 ? "left" : "right");
        EXPECT_NEAR(frequency(audio, channel, from, frames), hertz, 2.0);
        EXPECT_GT(peak(audio, channel, from, frames), 2000);
    }
}

// `acted` is the frame count of the file when the action was seen. The sound gets
// key_effect_frames to fade away, and the `frames` after that must be exactly zero. The factor 4
// turns frames into bytes; waiting for them first ensures that the window has been written.
void expect_silent_after(player& p, size_t acted, size_t frames, const char* what) {
    ASSERT_TRUE(p.wait_audio_bytes((acted + key_effect_frames + frames) * 4, 20s));
    std::vector<int16_t> audio = p.samples();
    for (int channel : {0, 1}) {
        EXPECT_EQ(peak(audio, channel, acted + key_effect_frames, frames), 0)
            << "channel " << channel << ": still heard 0.45 s after " << what;
    }
}

// Checks that sound returns in time after `pressed` and then has the right pitch. The player must
// be silent at `pressed`, as the checks before each call make sure; otherwise old sound would
// count as the return.
void expect_back_after(player& p, size_t pressed, double hertz, const char* what) {
    const size_t half_second = output_rate / 2;
    ASSERT_TRUE(p.wait_audio_bytes((pressed + key_effect_frames + half_second) * 4, 20s));
    std::vector<int16_t> audio = p.samples();
    size_t back = first_sound(audio, 200, pressed);
    ASSERT_NE(back, std::string::npos);
    EXPECT_LT(back, pressed + key_effect_frames) << what << " came late";
    expect_tone_after(audio, pressed + key_effect_frames, half_second, hertz);
}

} // namespace

// Checks volume and pause keys on a player that is already sounding and reads keys. Each half
// first proves silence and then the return of the tone, so the order of the steps cannot be
// changed.
void expect_keys_act_within_bound(player& p, double hertz) {
    p.send("----------");
    ASSERT_TRUE(p.wait_stdout("] 0.0"));
    expect_silent_after(p, p.audio_bytes() / 4, output_rate / 2, "the volume reached 0.0");
    // Taken before the keys are sent, so the allowed delay covers the whole way from the key press
    // to the audible sound.
    size_t pressed = p.audio_bytes() / 4;
    p.send("++++++++++");
    expect_back_after(p, pressed, hertz, "the volume");

    p.send("p");
    ASSERT_TRUE(p.wait_stdout("PAUSADO"));
    expect_silent_after(p, p.audio_bytes() / 4, output_rate, "the pause");
    pressed = p.audio_bytes() / 4;
    p.send("p");
    ASSERT_TRUE(p.wait_stdout("TOCANDO"));
    expect_back_after(p, pressed, hertz, "playback after the resume");
}

// Last step of a test: checks the tone, then that "q" ends the player with code 0 and nothing on
// standard error besides the SDL driver's own lines.
void expect_tone_then_quit(player& p, double hertz) {
    ASSERT_TRUE(wait_sound_for(p, 0.8, 20s)) << p.errors();
    std::vector<int16_t> audio = p.samples();
    size_t start = first_sound(audio);
    // Skips the first tenth of a second, where the sound sets in, and measures the next half;
    // together 0.6 s, within the 0.8 s waited for above.
    expect_tone_after(audio, start + output_rate / 10, output_rate / 2, hertz);
    p.send("q");
    EXPECT_EQ(p.wait_code(10s), 0);
    EXPECT_EQ(p.errors(), "");
}

} // namespace e2e
