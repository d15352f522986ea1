// Runs one player and reports what it cost, when it sounded and how steadily.
//
//   bench_runner [options] -- PROGRAM ARGS...
//
// The player is started with standard input on a pipe that stays open (so a key can be sent)
// and its output in a log file, optionally as an unprivileged user (--user; as root, SDL's
// audio thread would get a raised priority that a desktop user does not have). Two outputs:
// - SDL's disk driver (the default): SDL_AUDIODRIVER=disk, SDL_DISKAUDIOFILE=FILE. The driver
//   writes each device buffer as it starts playing it, so the time a new piece of the file was
//   first seen plus the sample's place in that piece is the time it reached the "speaker".
// - A sound server (--monitor SOURCE): SDL_AUDIODRIVER unset, and parec records
//   SOURCE (a null sink's monitor) into FILE in small fragments. A recorded piece appears once
//   it has played, so a sample was heard at the time its piece was seen minus what follows it.
// While the player runs the file is polled every millisecond until the first sound, then every
// 10 ms, and every frame is scanned. At the end one line of key=value pairs goes to standard
// output:
//   status=exit:N|signal:N stop=self|key|term|kill wall_s= user_s= sys_s= cpu_s= maxrss_kib=
//   nvcsw= nivcsw= device_open_s= first_sound_s= sound_at_s= heard_s= gaps= gap_s=
//   longest_gap_s= return_s= start_epoch_s=
// user, sys, maxrss and the context switches come from wait4 (the whole process, every
// thread). first_sound_s is -1 when no sample rose above the threshold. From the first sound
// on, a run of silent frames (every sample within the threshold) of at least --gap-ms is a gap;
// heard_s is the audio from the first sound to the last, gaps left out. return_s is the time of
// the first sound after a silence of at least --return-after seconds (-1 if none), and
// start_epoch_s the wall-clock time of the start, so that a script can relate return_s to
// something it did meanwhile (--sound-file tells it when the first sound was heard).
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct runner_options {
    std::string audio_file;
    std::string log_file = "/dev/null";
    int threshold = 256;            // about -42 dBFS: above dither and codec noise
    double byte_rate = 44100.0 * 4; // s16le stereo at 44.1 kHz
    double stop_after_sound = -1;   // seconds of sound before the player is stopped
    double stop_after_start = -1;   // or seconds after the start, sound or not
    double timeout = 120;           // hard limit from the start
    double grace = 3;               // after a stop request, SIGKILL after this long
    std::string quit_key;           // bytes written to standard input to stop; else SIGTERM
    std::string user;               // run the player (and the recorder) as this user
    std::string monitor;            // PulseAudio source to record; empty: SDL's disk driver
    double gap_ms = 10;             // a silent run at least this long counts as a gap
    int fragment_ms = 10;           // the recorder's fragments: small ones time sound closely,
                                    // large ones cost the sound server fewer wake-ups
    double return_after = 1;        // seconds of silence after which sound is a return
    std::string sound_file;         // created once the first sound is heard
    char** command = nullptr;
};

double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void sleep_seconds(double seconds) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    nanosleep(&ts, nullptr);
}

void usage() {
    fputs("usage: bench_runner --audio FILE [--log FILE] [--threshold N] [--byte-rate N]\n"
          "         [--stop-after-sound S] [--stop-after-start S] [--timeout S] [--grace S]\n"
          "         [--quit-key BYTES] [--user NAME] [--monitor SOURCE] [--gap-ms MS]\n"
          "         [--fragment-ms MS] [--return-after S] [--sound-file PATH] -- PROGRAM ARGS...\n",
          stderr);
}

bool parse_options(int argc, char** argv, runner_options* options) {
    for (int i = 1; i < argc; i++) {
        std::string name = argv[i];
        if (name == "--") {
            if (i + 1 >= argc) {
                return false;
            }
            options->command = argv + i + 1;
            return !options->audio_file.empty();
        }
        if (i + 1 >= argc) {
            return false;
        }
        const char* value = argv[++i];
        if (name == "--audio") {
            options->audio_file = value;
        } else if (name == "--log") {
            options->log_file = value;
        } else if (name == "--threshold") {
            options->threshold = atoi(value);
        } else if (name == "--byte-rate") {
            options->byte_rate = atof(value);
        } else if (name == "--stop-after-sound") {
            options->stop_after_sound = atof(value);
        } else if (name == "--stop-after-start") {
            options->stop_after_start = atof(value);
        } else if (name == "--timeout") {
            options->timeout = atof(value);
        } else if (name == "--grace") {
            options->grace = atof(value);
        } else if (name == "--quit-key") {
            options->quit_key = value;
        } else if (name == "--user") {
            options->user = value;
        } else if (name == "--monitor") {
            options->monitor = value;
        } else if (name == "--gap-ms") {
            options->gap_ms = atof(value);
        } else if (name == "--fragment-ms") {
            options->fragment_ms = atoi(value);
        } else if (name == "--return-after") {
            options->return_after = atof(value);
        } else if (name == "--sound-file") {
            options->sound_file = value;
        } else {
            return false;
        }
    }
    return false;
}

// The output file as seen so far, and what its frames showed.
struct audio_watch {
    int fd = -1;
    ino_t inode = 0;
    off_t scanned = 0;
    double device_open = -1; // first time the file existed, from the start
    double first_sound = -1; // time the first loud sample was heard, from the start
    double sound_at = -1;    // the same sample's place in the file, in seconds of output
    long long heard_frames = 0;
    long long silent_run = 0; // silent frames since the last loud one, after the first sound
    long long gaps = 0;
    long long gap_frames = 0;
    long long longest_gap = 0;
    double return_at = -1; // first loud frame after a long silence, from the start
    std::vector<unsigned char> buffer;
};

// Reads what was appended since the last poll and scans its frames. The disk device may open
// the file more than once (a player that probes its output first): a new inode or a shorter
// file starts the file over, the figures go on.
void poll_audio(const runner_options& options, double start, audio_watch* watch) {
    struct stat by_path;
    if (stat(options.audio_file.c_str(), &by_path) != 0) {
        return;
    }
    double seen = now_seconds() - start;
    if (watch->fd < 0 || by_path.st_ino != watch->inode || by_path.st_size < watch->scanned) {
        if (watch->fd >= 0) {
            close(watch->fd);
        }
        watch->fd = open(options.audio_file.c_str(), O_RDONLY);
        if (watch->fd < 0) {
            return;
        }
        watch->inode = by_path.st_ino;
        watch->scanned = 0;
        if (watch->device_open < 0) {
            watch->device_open = seen;
        }
    }
    off_t size = by_path.st_size & ~static_cast<off_t>(3);
    if (size <= watch->scanned) {
        return;
    }
    off_t piece_start = watch->scanned;
    watch->buffer.resize(static_cast<size_t>(size - piece_start));
    ssize_t got = pread(watch->fd, watch->buffer.data(), watch->buffer.size(), piece_start);
    if (got <= 0) {
        return;
    }
    got &= ~static_cast<ssize_t>(3);
    off_t piece_end = piece_start + got;
    bool recorded = !options.monitor.empty();
    // When byte `at` of the file reached the speaker, from the start.
    auto heard_time = [&](off_t at) {
        return recorded ? seen - static_cast<double>(piece_end - at) / options.byte_rate
                        : seen + static_cast<double>(at - piece_start) / options.byte_rate;
    };
    const long long gap_frames = static_cast<long long>(options.gap_ms * 1e-3 * 44100);
    const long long return_frames = static_cast<long long>(options.return_after * 44100);
    auto loud = [&](ssize_t i) {
        int value = static_cast<int16_t>(watch->buffer[i] | (watch->buffer[i + 1] << 8));
        return value > options.threshold || value < -options.threshold;
    };
    for (ssize_t i = 0; i < got; i += 4) {
        if (!loud(i) && !loud(i + 2)) {
            if (watch->first_sound >= 0) {
                watch->silent_run++;
            }
            continue;
        }
        if (watch->first_sound < 0) {
            watch->first_sound = heard_time(piece_start + i);
            watch->sound_at = static_cast<double>(piece_start + i) / options.byte_rate;
        } else if (watch->silent_run >= gap_frames) {
            watch->gaps++;
            watch->gap_frames += watch->silent_run;
            watch->longest_gap = std::max(watch->longest_gap, watch->silent_run);
            if (watch->silent_run >= return_frames && watch->return_at < 0) {
                watch->return_at = heard_time(piece_start + i);
            }
        } else {
            watch->heard_frames += watch->silent_run;
        }
        watch->silent_run = 0;
        watch->heard_frames++;
    }
    watch->scanned = piece_end;
}

// Switches the calling (child) process to `user`, whose home becomes HOME.
bool become_user(const passwd* user) {
    if (!user) {
        return true;
    }
    setenv("HOME", user->pw_dir, 1);
    return initgroups(user->pw_name, user->pw_gid) == 0 && setgid(user->pw_gid) == 0 &&
           setuid(user->pw_uid) == 0;
}

// Starts parec recording `source` into `output` (s16le, 44.1 kHz, stereo, in fragments of
// --fragment-ms).
pid_t start_recorder(const runner_options& options, const passwd* user, int output, int log) {
    pid_t pid = fork();
    if (pid == 0) {
        dup2(output, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        if (!become_user(user)) {
            perror("recorder user");
            _exit(127);
        }
        std::string device = "--device=" + options.monitor;
        std::string latency = "--latency-msec=" + std::to_string(options.fragment_ms);
        execlp("parec", "parec", device.c_str(), "--raw", "--format=s16le", "--rate=44100",
               "--channels=2", latency.c_str(), static_cast<char*>(nullptr));
        perror("parec");
        _exit(127);
    }
    return pid;
}

} // namespace

int main(int argc, char** argv) {
    runner_options options;
    if (!parse_options(argc, argv, &options)) {
        usage();
        return 2;
    }
    unlink(options.audio_file.c_str());
    const passwd* user = nullptr;
    if (!options.user.empty()) {
        user = getpwnam(options.user.c_str());
        if (!user) {
            fprintf(stderr, "no user %s\n", options.user.c_str());
            return 2;
        }
    }

    int keys[2];
    if (pipe(keys) != 0) {
        perror("pipe");
        return 2;
    }
    int log = open(options.log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log < 0) {
        perror(options.log_file.c_str());
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);

    // The recorder runs before the player and until it is gone; its file starts with the
    // monitor's silence.
    pid_t recorder = -1;
    if (!options.monitor.empty()) {
        int output = open(options.audio_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (output < 0) {
            perror(options.audio_file.c_str());
            return 2;
        }
        recorder = start_recorder(options, user, output, log);
        close(output);
        struct stat st {};
        double deadline = now_seconds() + 5;
        while ((stat(options.audio_file.c_str(), &st) != 0 || st.st_size == 0) &&
               now_seconds() < deadline) {
            sleep_seconds(0.005);
        }
        if (st.st_size == 0) {
            fprintf(stderr, "the recorder of %s wrote nothing\n", options.monitor.c_str());
            kill(recorder, SIGKILL);
            waitpid(recorder, nullptr, 0);
            return 2;
        }
    }

    timespec epoch;
    clock_gettime(CLOCK_REALTIME, &epoch);
    double start = now_seconds();
    pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 2;
    }
    if (child == 0) {
        dup2(keys[0], STDIN_FILENO);
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        close(keys[0]);
        close(keys[1]);
        close(log);
        if (options.monitor.empty()) {
            setenv("SDL_AUDIODRIVER", "disk", 1);
            setenv("SDL_DISKAUDIOFILE", options.audio_file.c_str(), 1);
        } else {
            // SDL chooses, as on a desktop: the sound server that the environment leads to.
            unsetenv("SDL_AUDIODRIVER");
        }
        if (!become_user(user)) {
            perror("user");
            _exit(127);
        }
        execvp(options.command[0], options.command);
        perror(options.command[0]);
        _exit(127);
    }
    close(keys[0]);
    close(log);

    audio_watch watch;
    const char* stop = "self";
    double stop_requested = -1;
    bool killed = false;
    int status = 0;
    rusage usage{};
    for (;;) {
        pid_t done = wait4(child, &status, WNOHANG, &usage);
        if (done == child) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            perror("wait4");
            return 2;
        }
        bool sounded = watch.first_sound >= 0;
        poll_audio(options, start, &watch);
        if (!sounded && watch.first_sound >= 0 && !options.sound_file.empty()) {
            close(open(options.sound_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        }
        double elapsed = now_seconds() - start;
        bool want_stop = elapsed > options.timeout ||
                         (options.stop_after_start >= 0 && elapsed > options.stop_after_start) ||
                         (options.stop_after_sound >= 0 && watch.first_sound >= 0 &&
                          elapsed > watch.first_sound + options.stop_after_sound);
        if (want_stop && stop_requested < 0) {
            stop_requested = elapsed;
            if (!options.quit_key.empty()) {
                stop = "key";
                ssize_t ignored = write(keys[1], options.quit_key.data(), options.quit_key.size());
                (void)ignored;
            } else {
                stop = "term";
                kill(child, SIGTERM);
            }
        }
        if (stop_requested >= 0 && !killed && elapsed > stop_requested + options.grace) {
            stop = "kill";
            killed = true;
            kill(child, SIGKILL);
        }
        // Once the sound is found only the stop times matter: poll less often then.
        sleep_seconds(watch.first_sound < 0 ? 0.001 : 0.01);
    }
    double wall = now_seconds() - start;
    if (recorder > 0) {
        // What the last device buffer played is recorded a fragment later.
        sleep_seconds(0.1);
        poll_audio(options, start, &watch);
        kill(recorder, SIGTERM);
        waitpid(recorder, nullptr, 0);
    }
    poll_audio(options, start, &watch);
    close(keys[1]);

    char state[32];
    if (WIFEXITED(status)) {
        snprintf(state, sizeof state, "exit:%d", WEXITSTATUS(status));
    } else {
        snprintf(state, sizeof state, "signal:%d", WTERMSIG(status));
    }
    double user_s = static_cast<double>(usage.ru_utime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec) * 1e-6;
    double sys_s = static_cast<double>(usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_stime.tv_usec) * 1e-6;
    printf("status=%s stop=%s wall_s=%.4f user_s=%.4f sys_s=%.4f cpu_s=%.4f maxrss_kib=%ld "
           "nvcsw=%ld nivcsw=%ld device_open_s=%.4f first_sound_s=%.4f sound_at_s=%.4f "
           "heard_s=%.4f gaps=%lld gap_s=%.4f longest_gap_s=%.4f return_s=%.4f "
           "start_epoch_s=%.4f\n",
           state, stop, wall, user_s, sys_s, user_s + sys_s, usage.ru_maxrss, usage.ru_nvcsw,
           usage.ru_nivcsw, watch.device_open, watch.first_sound, watch.sound_at,
           static_cast<double>(watch.heard_frames) / 44100, watch.gaps,
           static_cast<double>(watch.gap_frames) / 44100,
           static_cast<double>(watch.longest_gap) / 44100, watch.return_at,
           static_cast<double>(epoch.tv_sec) + static_cast<double>(epoch.tv_nsec) * 1e-9);
    return 0;
}
