// Runs one player under SDL's disk audio driver and reports what it cost and when it sounded.
//
//   bench_runner [options] -- PROGRAM ARGS...
//
// The player is started with SDL_AUDIODRIVER=disk and SDL_DISKAUDIOFILE=FILE, standard input
// on a pipe that stays open (so a key can be sent), and its output in a log file. While it
// runs, the disk file is polled every millisecond: the driver writes each device buffer as it
// plays it, so the time a new piece of the file was first seen, plus the sample's place in that
// piece, is the time the sample reached the "speaker". At the end one line of key=value pairs
// goes to standard output:
//   status=exit:N|signal:N stop=self|key|term|kill wall_s= user_s= sys_s= cpu_s= maxrss_kib=
//   device_open_s= first_sound_s= sound_at_s=
// user and sys come from wait4 (the whole process, every thread); first_sound_s is -1 when no
// sample rose above the threshold.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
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
          "         [--quit-key BYTES] -- PROGRAM ARGS...\n",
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
        } else {
            return false;
        }
    }
    return false;
}

// The disk file as seen so far: bytes already scanned and the first loud sample's time.
struct audio_watch {
    int fd = -1;
    ino_t inode = 0;
    off_t scanned = 0;
    double device_open = -1; // first time the file existed, from the start
    double first_sound = -1; // time the first loud sample reached the file, from the start
    double sound_at = -1;    // the same sample's place in the audio, in seconds of output
    std::vector<unsigned char> buffer;
};

// Reads what was appended since the last poll and looks for the first loud sample in it.
// The device may open the file more than once (a player that probes its output first): a new
// inode or a shorter file starts the scan over.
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
    if (watch->first_sound >= 0) {
        return;
    }
    off_t size = by_path.st_size & ~static_cast<off_t>(1);
    if (size <= watch->scanned) {
        return;
    }
    off_t piece_start = watch->scanned;
    watch->buffer.resize(static_cast<size_t>(size - piece_start));
    ssize_t got = pread(watch->fd, watch->buffer.data(), watch->buffer.size(), piece_start);
    if (got <= 0) {
        return;
    }
    got &= ~static_cast<ssize_t>(1);
    for (ssize_t i = 0; i < got; i += 2) {
        int value = static_cast<int16_t>(watch->buffer[i] | (watch->buffer[i + 1] << 8));
        if (value > options.threshold || value < -options.threshold) {
            double offset = static_cast<double>(i) / options.byte_rate;
            watch->first_sound = seen + offset;
            watch->sound_at = static_cast<double>(piece_start + i) / options.byte_rate;
            break;
        }
    }
    watch->scanned = piece_start + got;
}

} // namespace

int main(int argc, char** argv) {
    runner_options options;
    if (!parse_options(argc, argv, &options)) {
        usage();
        return 2;
    }
    unlink(options.audio_file.c_str());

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
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", options.audio_file.c_str(), 1);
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
        poll_audio(options, start, &watch);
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
    poll_audio(options, start, &watch);
    close(keys[1]);

    char state[32];
    if (WIFEXITED(status)) {
        snprintf(state, sizeof state, "exit:%d", WEXITSTATUS(status));
    } else {
        snprintf(state, sizeof state, "signal:%d", WTERMSIG(status));
    }
    double user = static_cast<double>(usage.ru_utime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec) * 1e-6;
    double sys = static_cast<double>(usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_stime.tv_usec) * 1e-6;
    printf("status=%s stop=%s wall_s=%.4f user_s=%.4f sys_s=%.4f cpu_s=%.4f maxrss_kib=%ld "
           "device_open_s=%.4f first_sound_s=%.4f sound_at_s=%.4f\n",
           state, stop, wall, user, sys, user + sys, usage.ru_maxrss, watch.device_open,
           watch.first_sound, watch.sound_at);
    return 0;
}
