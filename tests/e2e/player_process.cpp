// Spawning the player, its pseudo-terminal, its streams and its end.
#include "player_process.h"
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef VELTRAMONDE_BINARY
#error "VELTRAMONDE_BINARY must name the player executable"
#endif

namespace e2e {

namespace {

using clock = std::chrono::steady_clock;

// Needed because read_available reads until nothing is left: on a blocking descriptor its last
// read would hang instead of returning EAGAIN.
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
        // Nothing more for now. After EINTR, bytes that are still waiting stay in the descriptor,
        // and the next poll reports them again.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return true;
        }
        return false; // end of file, or EIO on a terminal whose other side has gone
    }
}

// Removes only the first occurrence, from the prefix through its newline: with "CRITICAL: x\nabc"
// and the prefix at 0, the newline is at 11, so 12 characters go and "abc" stays. A last line
// without a newline is cut to the end of the text.
void remove_line(std::string& text, std::string_view prefix) {
    size_t at = text.find(prefix);
    if (at == std::string::npos) {
        return;
    }
    size_t end = text.find('\n', at);
    text.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
}

} // namespace

// Only the input is on the terminal; `stdout_on_terminal` keeps its default, so standard output is
// still a pipe unless the caller sets it.
run_options on_terminal(const std::string& address) {
    run_options options;
    options.args = {address};
    options.input = input_kind::terminal;
    return options;
}

run_options directory_mode(const temp_dir& work, input_kind input) {
    run_options options;
    options.args = {"-a"};
    options.cwd = work.path;
    options.input = input;
    return options;
}

// Everything that allocates or can be looked up is prepared first, then the process forks: the
// child wires its descriptors and executes the player, the parent keeps the other ends. A set-up
// failure is reported to the test and returns early with `pid` still -1, so the destructor and
// kill_now signal nothing.
player::player(const run_options& options) {
    std::string binary = options.binary.empty() ? VELTRAMONDE_BINARY : options.binary;
    audio_path = dir.file("out.raw");
    std::vector<std::string> env_strings;
    // An extra entry replaces the inherited one of its name: the first of two would win.
    auto replaced = [&](std::string_view entry) {
        for (const std::string& extra : options.env) {
            // The comparison includes the equals sign: an extra "LANG=C" drops the inherited
            // "LANG=..." but keeps "LANGUAGE=...". An extra without an equals sign replaces
            // nothing.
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
        // The two SDL variables are dropped even when `disk_audio` is off, so the audio settings
        // of the calling shell do not leak into a test.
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
    if (!options.launcher.empty()) {
        arg_strings = options.launcher;
        arg_strings.push_back(binary);
        arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
    } else if (!options.no_arguments_at_all) {
        // `argv0` changes only what the player sees as its name; the file executed below is still
        // `binary`.
        arg_strings.push_back(options.argv0.value_or(binary));
        arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
    }
    // These hold pointers into the strings of arg_strings and env_strings, so neither vector may
    // change afterwards without its pointer list being rebuilt.
    std::vector<char*> argv, envp;
    for (std::string& a : arg_strings) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    for (std::string& e : env_strings) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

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
        // A null settings pointer makes the pseudo-terminal start with the system's defaults.
        if (openpty(&master, &slave, nullptr, options.terminal_start ? &start : nullptr, nullptr) !=
            0) {
            ADD_FAILURE() << "openpty failed";
            return;
        }
        // Read before the fork, so the player cannot have changed anything yet; expect_orderly_end
        // compares the final settings with these.
        tcgetattr(master, &settings_before_start);
    } else if (options.input == input_kind::pipe) {
        if (pipe(in_pipe) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
    }
    input = options.input;
    stdout_on_terminal = options.input == input_kind::terminal && options.stdout_on_terminal;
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
    std::vector<gid_t> groups(64);
    if (account) {
        int count = static_cast<int>(groups.size());
        // A negative result means the user has more than 64 groups; the player then runs with the
        // primary group alone. Otherwise `count` becomes the real number, and the vector is cut to
        // it.
        if (getgrouplist(account->pw_name, gid, groups.data(), &count) < 0) {
            count = 1;
            groups[0] = gid;
        }
        groups.resize(static_cast<size_t>(count));
        std::string home = "HOME=" + std::string(account->pw_dir);
        // Also drops a HOME given in `options.env`: the account's folder wins. Erasing and
        // appending can move the strings, hence the new pointer list below.
        std::erase_if(env_strings, [](const std::string& e) { return e.starts_with("HOME="); });
        env_strings.push_back(home);
        envp.clear();
        for (std::string& e : env_strings) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        // Done while still the calling user, since the child gives up its rights before it starts
        // the player, which must write its audio file into this folder.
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
        // A signal mask passes through both fork and exec, so signals blocked in the test program
        // would stay blocked in the player.
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) {
            signal(s, SIG_DFL);
        }
        // Must come before TIOCSCTTY: only a session leader without a controlling terminal can
        // acquire one. It also detaches the player from the terminal the tests run on.
        setsid();
        if (options.input == input_kind::terminal) {
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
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
        // Runs after the dup2 calls, which have put the needed ends on 0 to 2. Without it the
        // player would hold the writing end of its own input pipe and never see its end of file,
        // and would inherit descriptors of other players.
        for (int fd = 3; fd < 1024; fd++) {
            close(fd);
        }
        if (options.input == input_kind::closed) {
            close(0);
        }
        // The order matters: once setuid has given up root, the groups can no longer be changed.
        // The exit codes tell the failed steps apart: 125 for the user, 126 for the folder, 127
        // for the exec.
        if (account && (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 ||
                        setuid(uid) != 0)) {
            _exit(125);
        }
        if (chdir(cwd.c_str()) != 0) {
            _exit(126);
        }
        // The folder has already changed, so a relative path is resolved from `cwd`. A launcher is
        // searched for in PATH, the player's binary is not.
        if (!options.launcher.empty()) {
            execvpe(argv[0], argv.data(), envp.data());
        } else {
            execve(binary.c_str(), argv.data(), envp.data());
        }
        // Unlike exit, this runs no exit handlers and flushes no buffers copied from the test
        // program, which would print its pending output twice.
        _exit(127);
    }
    // The parent must not keep the writing ends, or the pipes would never report a hang-up after
    // the player ends, and pump relies on that.
    close(out_pipe[1]);
    close(err_pipe[1]);
    stdout_fd = out_pipe[0];
    stderr_fd = err_pipe[0];
    if (options.input == input_kind::terminal) {
        close(slave);
        input_fd = master;
        if (options.stdout_on_terminal) {
            close(stdout_fd);
            // A descriptor of its own lets the destructor close input and output separately. Both
            // still refer to one open terminal master, so the non-blocking mode set below applies
            // to `input_fd` too.
            stdout_fd = dup(master);
        }
    } else if (options.input == input_kind::pipe) {
        close(in_pipe[0]);
        input_fd = in_pipe[1];
    }
    set_nonblocking(stdout_fd);
    set_nonblocking(stderr_fd);
}

player::~player() {
    // A set `status` means the process has been reaped and its number may belong to another one.
    // The blocking waitpid leaves no zombie and makes sure that the player is gone before `dir` is
    // destroyed.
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
    ASSERT_GE(input_fd, 0);
    while (!bytes.empty()) {
        // A write may take only part of the bytes; the loop goes on with the rest. A failed
        // assertion returns from this function only, not from the test.
        ssize_t n = write(input_fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ASSERT_GT(n, 0) << strerror(errno);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void player::close_input() {
    if (input_fd >= 0) {
        close(input_fd);
        // Makes a second call harmless and keeps the destructor from closing a descriptor number
        // that may have been reused. A later `send` fails its first assertion.
        input_fd = -1;
    }
}

void player::pump(duration for_at_most) {
    auto deadline = clock::now() + for_at_most;
    for (;;) {
        pollfd fds[2] = {{stdout_fd, POLLIN, 0}, {stderr_fd, POLLIN, 0}};
        auto left = std::chrono::duration_cast<duration>(deadline - clock::now()).count();
        // Clamped to 0 because a negative timeout would make poll wait without limit.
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
        // Checked after reading, so even pump(0ms) makes one full round and collects what is
        // already there.
        if (clock::now() >= deadline) {
            return;
        }
        if (ready <= 0) {
            continue;
        }
    }
}

// The condition is tested before the clock, so one that already holds succeeds even with a zero
// timeout. Pumping in steps of 10 ms both refreshes `out` and `err` and keeps the player from
// blocking on a full pipe.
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

bool player::wait_stdout(std::string_view needle, duration timeout) {
    // Searches the whole text collected so far, so a needle split between two reads is found, and
    // one printed before the call matches at once.
    return wait_until([&] { return out.find(needle) != std::string::npos; }, *this, timeout);
}

bool player::wait_stderr(std::string_view needle, duration timeout) {
    return wait_until([&] { return err.find(needle) != std::string::npos; }, *this, timeout);
}

// Needs terminal input: on a pipe tcgetattr fails and the zeroed structure comes back. Asking the
// master gives the settings that the player changes on its side.
termios player::terminal_settings() const {
    termios settings{};
    tcgetattr(input_fd, &settings);
    return settings;
}

bool player::wait_raw_mode(duration timeout) {
    return wait_until(
        [&] {
            termios t = terminal_settings();
            // Both flags must be clear: with ICANON cleared but ECHO still set the result is not
            // zero, and the wait goes on.
            return (t.c_lflag & (ECHO | ICANON)) == 0;
        },
        *this, timeout);
}

std::optional<int> player::wait_exit(duration timeout) {
    // A process can be reaped only once, so the first status is kept and returned to every later
    // caller.
    if (status) {
        return status;
    }
    auto deadline = clock::now() + timeout;
    for (;;) {
        int s;
        // Does not block, so the loop can keep draining the streams; a player stuck on a full pipe
        // would never end. `usage` is filled by the call that reaps the process.
        pid_t done = wait4(pid, &s, WNOHANG, &usage);
        if (done == pid) {
            status = s;
            // Collects what the player wrote just before ending; returns sooner than 50 ms once
            // both streams have hung up.
            pump(50ms);
            return status;
        }
        if (clock::now() >= deadline) {
            return std::nullopt;
        }
        pump(10ms);
    }
}

std::optional<int> player::wait_code(duration timeout) {
    std::optional<int> s = wait_exit(timeout);
    if (!s) {
        return s;
    }
    // An exit with status 1 gives 1, an end by SIGTERM (15) gives -15. Stopped processes are not
    // reported by wait_exit, so what did not exit was killed by a signal.
    return WIFEXITED(*s) ? WEXITSTATUS(*s) : -WTERMSIG(*s);
}

void player::kill_now(int signal) {
    if (pid > 0 && !status) {
        ::kill(pid, signal);
    }
}

// Not a pure query: when the player has ended, this reaps it, sets `status` and collects its last
// output.
bool player::running() {
    return !wait_exit(0ms);
}

// Works on a copy, leaving `err` whole. Each line is removed once, so a second occurrence would
// count as an error.
std::string player::errors() const {
    std::string text = err;
    remove_line(text, "CRITICAL: You are using the SDL disk i/o audio driver!");
    remove_line(text, "CRITICAL:  Writing to file [");
    return text;
}

std::vector<int16_t> player::samples() const {
    std::string bytes = read_file(audio_path);
    // The division drops an odd last byte, as when the file is read in the middle of a write: 5
    // bytes give 2 values.
    std::vector<int16_t> values(bytes.size() / 2);
    if (!values.empty()) { // an empty vector's data() may be null
        memcpy(values.data(), bytes.data(), values.size() * 2);
    }
    return values;
}

size_t player::audio_bytes() const {
    struct stat st;
    // A file that does not exist yet counts as 0 bytes, so wait_audio_bytes may start before the
    // player opens its audio.
    return stat(audio_path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

bool player::wait_audio_bytes(size_t bytes, duration timeout) {
    return wait_until([&] { return audio_bytes() >= bytes; }, *this, timeout);
}

double peak_mib(const player& p) {
    // Linux reports ru_maxrss in KiB: 51200 gives 50. It is 0 until wait_exit has reaped the
    // player.
    return static_cast<double>(p.usage.ru_maxrss) / 1024;
}

namespace {

// The fields of /proc/PID/stat after the command name, from the state (field 3) on; empty when
// the process is gone.
std::string stat_fields(pid_t pid) {
    // The name may itself hold spaces and parentheses, so the last one ends it: "42 (a) b) S 1"
    // gives "S 1".
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t name_end = stat.rfind(')');
    return name_end == std::string::npos || name_end + 2 > stat.size() ? ""
                                                                       : stat.substr(name_end + 2);
}

} // namespace

char process_state(pid_t pid) {
    std::string fields = stat_fields(pid);
    // A process that has ended but is not yet reaped still has its entry, with the state 'Z'.
    return fields.empty() ? '\0' : fields[0];
}

double cpu_seconds(pid_t pid) {
    std::string after_name = stat_fields(pid);
    if (after_name.empty()) {
        return -1;
    }
    // The state, then 10 fields before utime and stime.
    std::istringstream fields(after_name);
    std::string field;
    // Skips fields 3 to 13, which leaves the stream at 14 and 15.
    for (int i = 0; i < 11; i++) {
        fields >> field;
    }
    long long user = 0, system = 0;
    fields >> user >> system;
    // The counts are in clock ticks: 150 user and 50 system ticks at 100 per second make 2.0
    // seconds.
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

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

std::string settings_difference(const termios& expected, const termios& actual) {
    std::string text;
    auto field = [&](const char* name, unsigned long a, unsigned long b) {
        if (a != b) {
            text +=
                std::string(name) + ": " + std::to_string(a) + " -> " + std::to_string(b) + "\n";
        }
    };
    field("c_iflag", expected.c_iflag, actual.c_iflag);
    field("c_oflag", expected.c_oflag, actual.c_oflag);
    field("c_cflag", expected.c_cflag, actual.c_cflag);
    field("c_lflag", expected.c_lflag, actual.c_lflag);
    field("c_line", expected.c_line, actual.c_line);
    for (size_t i = 0; i < NCCS; i++) {
        // The temporary string lives until the call returns, which is as long as `field` uses the
        // name. A changed entry reads like "c_cc[6]: 1 -> 0".
        field(("c_cc[" + std::to_string(i) + "]").c_str(), expected.c_cc[i], actual.c_cc[i]);
    }
    field("input speed", cfgetispeed(&expected), cfgetispeed(&actual));
    field("output speed", cfgetospeed(&expected), cfgetospeed(&actual));
    return text;
}

void expect_orderly_end(player& p, duration timeout) {
    // Comes first because waiting also collects the last output, which the checks below read. Each
    // check is an EXPECT, so one failure does not hide the others.
    EXPECT_EQ(p.wait_code(timeout), 0) << p.errors();
    EXPECT_EQ(p.errors(), "");
    std::string closing =
        p.stdout_on_terminal ? texts::terminal_form(texts::closing) : texts::closing;
    EXPECT_TRUE(p.out.ends_with(closing)) << p.out;
    if (p.input == input_kind::terminal) {
        // The master is still open in this process, so the settings can be read after the player
        // has gone.
        EXPECT_EQ(settings_difference(p.settings_before_start, p.terminal_settings()), "")
            << "the terminal's settings were not restored";
    }
}

bool expect_failure_end(player& p, const std::string& expected_errors, duration timeout,
                        std::source_location caller) {
    ::testing::ScopedTrace trace(caller.file_name(), static_cast<int>(caller.line()),
                                 "the failure end checked here");
    std::optional<int> code = p.wait_code(timeout);
    EXPECT_EQ(code, 1) << p.errors();
    EXPECT_EQ(p.errors(), expected_errors);
    // Repeated because EXPECT_EQ returns no result. After a timeout `code` is empty, which does
    // not equal 1, so the answer is false.
    return code == 1 && p.errors() == expected_errors;
}

duration quit_in_order(player& p, duration timeout) {
    auto pressed = std::chrono::steady_clock::now();
    p.send("q");
    expect_orderly_end(p, timeout);
    // The time includes the final collection of output in wait_exit and the checks, so it slightly
    // exceeds the player's own time to quit.
    return std::chrono::duration_cast<duration>(std::chrono::steady_clock::now() - pressed);
}

} // namespace e2e
