// Key-to-ear latency of the player: the time from writing a key byte on its terminal to the
// first changed sample that SDL's disk audio driver writes.
//
//   key_latency [--player PATH] [--input file|stream] [--presses N] [--user NAME]
//               [--monitor SOURCE] [--mpv] [--verbose]
//
// With --mpv the player is mpv (--no-config --no-video --ao=sdl --audio-format=s16, which
// plays the noise bit for bit at volume 100), its keys "9" and "0" for the volume (a step of
// its own size: any other level counts as the change) and "p" for pause.
//
// The player runs on a pseudo-terminal, as `--user` if given, with SDL_AUDIODRIVER=disk; or,
// with --monitor, through the sound server that the environment leads to (SDL_AUDIODRIVER
// unset, as on a desktop), while parec records SOURCE (a null sink's monitor) in
// small fragments: a recorded piece appears once it has played, so a sample was heard when its
// piece appeared minus what follows it in the piece. It plays white noise made
// here (PCM in the output format, so at gain 1.0 every played frame equals a frame of the
// noise; no frame of the noise is silent), either from a WAV file or from a loopback HTTP
// server that sends the same WAV at real-time pace after a half-second burst, as a radio
// server does. A watcher thread polls the size of the disk file every half millisecond: the
// driver writes each device buffer as it starts playing it, so a sample is heard when the
// piece holding it appeared plus its place in that piece.
//
// Presses, each followed by a settling time: "-" then "+" (back to exactly 1.0), N times; then
// "p" (pause) and "p" (resume), N times. Afterwards the output is aligned with the noise:
//   "-": the first frame after the key that differs from the noise (it is the noise at 0.9);
//   "p" pausing: the first frame after the key that starts a silence of at least 100 ms (a
//   shorter silence is the device running dry for a moment: the noise goes on after it where
//   it stopped, and so does the search, for "-" as well);
//   "p" resuming: the first frame after the key that is not silent.
// Prints one Markdown table row per key: the median, smallest and largest latency in seconds.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef VELTRAMONDE_BINARY
#define VELTRAMONDE_BINARY "veltramonde"
#endif

namespace {

using clock_type = std::chrono::steady_clock;
using time_point = clock_type::time_point;
using namespace std::chrono_literals;

constexpr int rate = 44100;
constexpr size_t frame_bytes = 4;
constexpr auto settle = 700ms;             // after every key: well past the latency being measured
constexpr size_t pause_frames = rate / 10; // a silence this long is the pause

double seconds_between(time_point a, time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// --- The noise. ---------------------------------------------------------------------------

// Interleaved stereo s16 noise of `frames` frames; no frame is silent on both channels.
std::vector<int16_t> make_noise(size_t frames) {
    std::vector<int16_t> values(frames * 2);
    uint32_t state = 12345;
    for (int16_t& v : values) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<int16_t>(static_cast<int>(state >> 16) % 24001 - 12000);
    }
    for (size_t f = 0; f < frames; f++) {
        if (values[2 * f] == 0 && values[2 * f + 1] == 0) {
            values[2 * f] = 1;
        }
    }
    return values;
}

void put_le(std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; i++) {
        out += static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

std::string wav_bytes(const std::vector<int16_t>& values) {
    uint32_t data = static_cast<uint32_t>(values.size() * 2);
    std::string out = "RIFF";
    put_le(out, 36 + data, 4);
    out += "WAVEfmt ";
    put_le(out, 16, 4);
    put_le(out, 1, 2); // PCM
    put_le(out, 2, 2);
    put_le(out, rate, 4);
    put_le(out, rate * frame_bytes, 4);
    put_le(out, frame_bytes, 2);
    put_le(out, 16, 2);
    out += "data";
    put_le(out, data, 4);
    out.append(reinterpret_cast<const char*>(values.data()), data);
    return out;
}

uint32_t frame_at(const std::vector<int16_t>& values, size_t f) {
    return static_cast<uint16_t>(values[2 * f]) |
           static_cast<uint32_t>(static_cast<uint16_t>(values[2 * f + 1])) << 16;
}

bool silent(const std::vector<int16_t>& values, size_t f) {
    return values[2 * f] == 0 && values[2 * f + 1] == 0;
}

// Two neighbouring frames of noise as one key; sorted, to find where output frames came from.
struct frame_index {
    std::vector<std::pair<uint64_t, uint32_t>> keys;
};

uint64_t pair_key(const std::vector<int16_t>& values, size_t f) {
    return static_cast<uint64_t>(frame_at(values, f)) << 32 | frame_at(values, f + 1);
}

frame_index index_noise(const std::vector<int16_t>& noise) {
    frame_index index;
    size_t frames = noise.size() / 2;
    index.keys.reserve(frames);
    for (size_t f = 0; f + 1 < frames; f++) {
        index.keys.emplace_back(pair_key(noise, f), static_cast<uint32_t>(f));
    }
    std::sort(index.keys.begin(), index.keys.end());
    return index;
}

// The noise frame that output frame `f` plays at gain 1.0, or -1.
long find_in_noise(const frame_index& index, const std::vector<int16_t>& out, size_t f) {
    uint64_t key = pair_key(out, f);
    auto at = std::lower_bound(index.keys.begin(), index.keys.end(), std::make_pair(key, 0u));
    return at != index.keys.end() && at->first == key ? static_cast<long>(at->second) : -1;
}

// --- The loopback stream. -----------------------------------------------------------------

struct stream_server {
    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::thread worker;
};

void serve(stream_server* server, const std::string* body) {
    int client = -1;
    while (!server->stopping && client < 0) {
        pollfd fd{server->listener, POLLIN, 0};
        if (poll(&fd, 1, 50) > 0) {
            client = accept(server->listener, nullptr, nullptr);
        }
    }
    if (client < 0) {
        return;
    }
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && read(client, &c, 1) == 1) {
        head += c;
    }
    std::string response = "HTTP/1.0 200 OK\r\nContent-Type: audio/wav\r\n\r\n";
    send(client, response.data(), response.size(), MSG_NOSIGNAL);
    // Half a second at once, then at the pace it plays.
    const double burst = 0.5 * rate * frame_bytes;
    time_point start = clock_type::now();
    size_t sent = 0;
    while (!server->stopping && sent < body->size()) {
        double due = burst + seconds_between(start, clock_type::now()) * rate * frame_bytes;
        size_t until = std::min(body->size(), static_cast<size_t>(due));
        while (sent < until) {
            ssize_t n = send(client, body->data() + sent, until - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                server->stopping = true;
                break;
            }
            sent += static_cast<size_t>(n);
        }
        std::this_thread::sleep_for(5ms);
    }
    close(client);
}

bool start_server(stream_server& server, const std::string& body) {
    server.listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(server.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(server.listener, 4) != 0) {
        return false;
    }
    socklen_t length = sizeof address;
    getsockname(server.listener, reinterpret_cast<sockaddr*>(&address), &length);
    server.port = ntohs(address.sin_port);
    server.worker = std::thread(serve, &server, &body);
    return true;
}

// --- The disk file, watched. --------------------------------------------------------------

struct growth {
    time_point when;
    size_t size;
};

struct watcher {
    std::string path;
    std::atomic<bool> stopping{false};
    std::mutex lock;
    std::vector<growth> log;
    std::thread worker;
};

void watch(watcher* w) {
    size_t last = 0;
    while (!w->stopping) {
        struct stat st;
        if (stat(w->path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) != last) {
            last = static_cast<size_t>(st.st_size);
            std::lock_guard guard(w->lock);
            w->log.push_back({clock_type::now(), last});
        }
        std::this_thread::sleep_for(500us);
    }
}

// Bytes written by time `t`.
size_t size_at(const std::vector<growth>& log, time_point t) {
    size_t size = 0;
    for (const growth& g : log) {
        if (g.when > t) {
            break;
        }
        size = g.size;
    }
    return size;
}

// When the sample frame `f` was heard. A disk-driver piece is written as it starts playing:
// the time it appeared plus the frame's place in it. A recorded piece appears once it has
// played: the time it appeared minus what follows the frame in it.
double heard_at(const std::vector<growth>& log, size_t f, time_point origin, bool recorded) {
    size_t byte = f * frame_bytes, before = 0;
    for (const growth& g : log) {
        if (g.size > byte) {
            double offset =
                recorded ? -static_cast<double>(g.size - byte) : static_cast<double>(byte - before);
            return seconds_between(origin, g.when) + offset / (rate * frame_bytes);
        }
        before = g.size;
    }
    return -1;
}

// --- The player. --------------------------------------------------------------------------

struct player_process {
    pid_t pid = -1;
    int terminal = -1;
};

// Switches the calling (child) process to `user` (none: stays), whose home becomes HOME.
bool become_user(const passwd* user) {
    if (!user) {
        return true;
    }
    setenv("HOME", user->pw_dir, 1);
    return initgroups(user->pw_name, user->pw_gid) == 0 && setgid(user->pw_gid) == 0 &&
           setuid(user->pw_uid) == 0;
}

// Starts the player on a new pseudo-terminal; `output_file` is the disk driver's file, or
// empty for PulseAudio.
player_process start_player(const std::vector<std::string>& command, const std::string& output_file,
                            const passwd* user) {
    player_process p;
    int slave;
    if (openpty(&p.terminal, &slave, nullptr, nullptr, nullptr) != 0) {
        return p;
    }
    if (user && fchown(slave, user->pw_uid, user->pw_gid) != 0) {
        perror("terminal owner");
    }
    p.pid = fork();
    if (p.pid == 0) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        // mpv reads keys only when its output is a terminal too; this player writes its
        // screen to standard output either way.
        int null = open("/dev/null", O_WRONLY);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(null, 2);
        for (int fd = 3; fd < 1024; fd++) {
            close(fd);
        }
        if (output_file.empty()) {
            // SDL chooses, as on a desktop: the sound server that the environment leads to.
            unsetenv("SDL_AUDIODRIVER");
        } else {
            setenv("SDL_AUDIODRIVER", "disk", 1);
            setenv("SDL_DISKAUDIOFILE", output_file.c_str(), 1);
        }
        if (!become_user(user)) {
            _exit(126);
        }
        std::vector<char*> args;
        for (const std::string& arg : command) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(slave);
    return p;
}

// Starts parec recording `source` into `output_file` (s16le, 44.1 kHz, stereo, fragments of
// `fragment_ms`).
pid_t start_recorder(const std::string& source, const std::string& output_file, const passwd* user,
                     int fragment_ms) {
    int output = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (output < 0) {
        perror(output_file.c_str());
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(output, STDOUT_FILENO);
        close(output);
        std::string device = "--device=" + source;
        std::string latency = "--latency-msec=" + std::to_string(fragment_ms);
        if (!become_user(user)) {
            _exit(126);
        }
        execlp("parec", "parec", device.c_str(), "--raw", "--format=s16le", "--rate=44100",
               "--channels=2", latency.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(output);
    return pid;
}

bool wait_raw_mode(int terminal, std::chrono::seconds timeout) {
    time_point deadline = clock_type::now() + timeout;
    while (clock_type::now() < deadline) {
        termios t{};
        if (tcgetattr(terminal, &t) == 0 && (t.c_lflag & (ECHO | ICANON)) == 0) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

std::vector<int16_t> read_samples(const std::string& path) {
    std::vector<int16_t> values;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        return values;
    }
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    values.resize(static_cast<size_t>(size) / 2);
    size_t got = fread(values.data(), 2, values.size(), f);
    values.resize(got);
    fclose(f);
    return values;
}

// Drains what the player wrote to the terminal, so it never blocks on a full terminal.
void drain(int terminal) {
    char chunk[4096];
    while (read(terminal, chunk, sizeof chunk) > 0) {
    }
}

void sleep_draining(int terminal, std::chrono::milliseconds how_long) {
    time_point end = clock_type::now() + how_long;
    while (clock_type::now() < end) {
        drain(terminal);
        std::this_thread::sleep_for(5ms);
    }
}

struct press {
    char key;
    const char* what; // "volume", "pause" or "resume"
    time_point when;
};

// One row of a Markdown table: input, key, presses measured, median, smallest, largest,
// spread (largest minus smallest), in seconds.
void summarise(const char* input, const char* label, std::vector<double> values, int asked) {
    if (values.empty()) {
        printf("| %s | %s | 0/%d | - | - | - | - |\n", input, label, asked);
        return;
    }
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    printf("| %s | %s | %zu/%d | %.3f | %.3f | %.3f | %.3f |\n", input, label, n, asked, median,
           values.front(), values.back(), values.back() - values.front());
}

} // namespace

int main(int argc, char** argv) {
    std::string binary = VELTRAMONDE_BINARY, input = "file", user_name, monitor;
    int presses = 7;
    // Small fragments time the sound closely; a PipeWire graph runs at the period of its
    // shortest stream, the recorder's included, so there it takes larger ones.
    int fragment_ms = 10;
    bool verbose = false, mpv = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--player" && i + 1 < argc) {
            binary = argv[++i];
        } else if (arg == "--input" && i + 1 < argc) {
            input = argv[++i];
        } else if (arg == "--presses" && i + 1 < argc) {
            presses = std::max(1, atoi(argv[++i]));
        } else if (arg == "--user" && i + 1 < argc) {
            user_name = argv[++i];
        } else if (arg == "--monitor" && i + 1 < argc) {
            monitor = argv[++i];
        } else if (arg == "--fragment-ms" && i + 1 < argc) {
            fragment_ms = std::max(1, atoi(argv[++i]));
        } else if (arg == "--mpv") {
            mpv = true;
        } else if (arg == "--verbose") {
            verbose = true;
        } else {
            fprintf(stderr,
                    "usage: %s [--player PATH] [--input file|stream] [--presses N] "
                    "[--user NAME] [--monitor SOURCE] [--fragment-ms MS] [--mpv] [--verbose]\n",
                    argv[0]);
            return 2;
        }
    }
    if (input != "file" && input != "stream") {
        fprintf(stderr, "--input is file or stream\n");
        return 2;
    }
    char pattern[] = "/tmp/key-latency-XXXXXX";
    if (!mkdtemp(pattern)) {
        perror("mkdtemp");
        return 1;
    }
    std::string dir = pattern;
    const passwd* user = nullptr;
    if (!user_name.empty()) {
        user = getpwnam(user_name.c_str());
        if (!user || chown(dir.c_str(), user->pw_uid, user->pw_gid) != 0) {
            fprintf(stderr, "cannot run as %s\n", user_name.c_str());
            return 1;
        }
    }
    bool recorded = !monitor.empty();

    // Enough noise for every press with its settling time, paused time included.
    double needed = 3.0 + presses * 4 * std::chrono::duration<double>(settle).count();
    std::vector<int16_t> noise = make_noise(static_cast<size_t>(needed * rate));
    frame_index index = index_noise(noise);
    std::string wav = wav_bytes(noise);

    stream_server server;
    std::string address;
    if (input == "file") {
        address = dir + "/noise.wav";
        FILE* f = fopen(address.c_str(), "wb");
        fwrite(wav.data(), 1, wav.size(), f);
        fclose(f);
    } else {
        if (!start_server(server, wav)) {
            perror("loopback server");
            return 1;
        }
        address = "http://127.0.0.1:" + std::to_string(server.port) + "/noise.wav";
    }

    watcher w;
    w.path = dir + "/out.raw";
    pid_t recorder = -1;
    if (recorded) {
        recorder = start_recorder(monitor, w.path, user, fragment_ms);
        if (recorder < 0) {
            return 1;
        }
    }
    w.worker = std::thread(watch, &w);
    std::vector<std::string> command = {binary, address};
    if (mpv) {
        command = {"mpv", "--no-config", "--no-video", "--ao=sdl", "--audio-format=s16", address};
    }
    char volume_down = mpv ? '9' : '-', volume_up = mpv ? '0' : '+';
    player_process p = start_player(command, recorded ? "" : w.path, user);
    if (p.pid < 0) {
        fprintf(stderr, "cannot start %s\n", command[0].c_str());
        return 1;
    }
    fcntl(p.terminal, F_SETFL, fcntl(p.terminal, F_GETFL) | O_NONBLOCK);
    time_point origin = clock_type::now();
    bool ok = wait_raw_mode(p.terminal, 20s);

    // Play a while first: the queue reaches its steady level.
    time_point deadline = clock_type::now() + 30s;
    while (ok) {
        std::vector<int16_t> out = read_samples(w.path);
        size_t frames = out.size() / 2, first = 0;
        while (first < frames && silent(out, first)) {
            first++;
        }
        if (first < frames && frames > first + rate * 3 / 2) {
            break;
        }
        if (clock_type::now() > deadline) {
            fprintf(stderr, "no sound from the player\n");
            ok = false;
        }
        sleep_draining(p.terminal, 50ms);
    }

    std::vector<press> done;
    auto type = [&](char key, const char* what) {
        done.push_back({key, what, clock_type::now()});
        if (write(p.terminal, &key, 1) != 1) {
            perror("write");
        }
        sleep_draining(p.terminal, settle);
    };
    for (int i = 0; ok && i < presses; i++) {
        type(volume_down, "volume");
        type(volume_up, "");
    }
    for (int i = 0; ok && i < presses; i++) {
        type('p', "pause");
        type('p', "resume");
    }
    char quit = 'q';
    if (write(p.terminal, &quit, 1) != 1) {
        perror("write");
    }
    int status = 0;
    for (int i = 0; i < 1000 && waitpid(p.pid, &status, WNOHANG) == 0; i++) {
        sleep_draining(p.terminal, 10ms);
    }
    if (waitpid(p.pid, &status, WNOHANG) == 0) {
        kill(p.pid, SIGKILL);
        waitpid(p.pid, &status, 0);
    }
    if (recorder > 0) {
        // The last pieces played are recorded a fragment later.
        std::this_thread::sleep_for(100ms);
        kill(recorder, SIGTERM);
        waitpid(recorder, nullptr, 0);
    }
    w.stopping = true;
    w.worker.join();
    server.stopping = true;
    if (server.worker.joinable()) {
        server.worker.join();
    }

    std::vector<int16_t> out = read_samples(w.path);
    size_t frames = out.size() / 2;
    std::vector<double> volume, pause, resume;
    for (const press& k : done) {
        if (!*k.what) {
            continue;
        }
        size_t at = size_at(w.log, k.when) / frame_bytes;
        size_t changed = std::string::npos;
        if (std::string(k.what) == "resume") {
            for (size_t f = at; f < frames; f++) {
                if (!silent(out, f)) {
                    changed = f;
                    break;
                }
            }
        } else {
            // Align a little before the key, where gain 1.0 still played the noise as it is.
            size_t from = at > 4096 ? at - 4096 : 0;
            long source = -1;
            while (from + 1 < frames && (source = find_in_noise(index, out, from)) < 0) {
                from++;
            }
            bool volume_key = std::string(k.what) == "volume";
            size_t f = from, n = static_cast<size_t>(source);
            while (source >= 0 && f < frames && n < noise.size() / 2) {
                if (frame_at(out, f) == frame_at(noise, n)) {
                    f++;
                    n++;
                    continue;
                }
                if (silent(out, f)) {
                    size_t run = 0;
                    while (f + run < frames && silent(out, f + run)) {
                        run++;
                    }
                    if (run >= pause_frames) {
                        if (!volume_key) {
                            changed = f;
                        }
                        break;
                    }
                    // The device ran dry for a moment; the noise goes on where it stopped.
                    f += run;
                    continue;
                }
                // A volume step of this player shows the noise at 0.9; mpv's own step shows
                // any other level.
                bool scaled = true;
                for (int c = 0; c < 2; c++) {
                    float product = static_cast<float>(noise[2 * n + c]) * (1.0f - 0.1f);
                    scaled = scaled && out[2 * f + c] == static_cast<int16_t>(product);
                }
                if (volume_key && (scaled || mpv)) {
                    changed = f;
                }
                break;
            }
        }
        double latency = changed == std::string::npos ? -1
                                                      : heard_at(w.log, changed, origin, recorded) -
                                                            seconds_between(origin, k.when);
        if (verbose) {
            fprintf(stderr, "%s %c at %.3f s: %s%.3f s\n", input.c_str(), k.key,
                    seconds_between(origin, k.when), latency < 0 ? "not found " : "", latency);
        }
        if (latency < 0) {
            continue;
        }
        std::string what = k.what;
        (what == "volume" ? volume : what == "pause" ? pause : resume).push_back(latency);
    }
    const char* shown = input == "file" ? "local WAV file" : "loopback HTTP stream, real time";
    std::string volume_label = std::string("\"") + volume_down + "\" (volume)";
    summarise(shown, volume_label.c_str(), volume, presses);
    summarise(shown, "\"p\" (pause)", pause, presses);
    summarise(shown, "\"p\" (resume)", resume, presses);

    std::string cleanup = "rm -rf '" + dir + "'";
    if (system(cleanup.c_str()) != 0) {
        fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
