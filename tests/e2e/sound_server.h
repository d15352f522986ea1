// A real sound server for the end-to-end tests: Debian's PulseAudio with one null sink, started
// without a session bus or a login session (as root, too), and a recorder of that sink's
// monitor, so a test hears what a desktop's sound server would play.
#pragma once

#include "harness.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace e2e {

struct sound_server {
    temp_dir dir; // home, runtime folder (mode 0700) with the socket, and the server's log
    pid_t pid = -1;
    // The server's socket, dir/run/native.
    std::string socket() const;
    // The environment that makes a client talk to this server and to no other: PULSE_SERVER,
    // HOME and XDG_RUNTIME_DIR of the server, a session bus that does not exist, and
    // SDL_AUDIODRIVER=pulseaudio.
    std::vector<std::string> client_env() const;
    std::string log() const;
};

// Starts pulseaudio with the null sink "out" (44100 Hz, stereo, s16le) and a socket that
// anyone may use, and waits until the socket takes connections. Fails the current test when it
// cannot.
bool start_sound_server(sound_server& server);
void stop_sound_server(sound_server& server);

// One server per test program, started on the first call and stopped when the program ends.
// Null (and the current test failed) when it cannot be started.
sound_server* shared_sound_server();

// parec recording the monitor of `server`'s sink into `path`: s16le, 44100 Hz, stereo, in
// fragments of 10 ms, so the file follows what the sink plays closely.
struct monitor_recording {
    pid_t pid = -1;
    std::string path;
    std::string log_path;
};

// Starts the recorder and waits until the first audio arrives. Fails the current test when it
// cannot.
bool start_recording(const sound_server& server, const std::string& path,
                     monitor_recording& recording);
// Sample frames recorded so far.
size_t recorded_frames(const monitor_recording& recording);
// What was recorded so far: interleaved stereo s16 values.
std::vector<int16_t> recorded_samples(const monitor_recording& recording);
void stop_recording(monitor_recording& recording);

} // namespace e2e
