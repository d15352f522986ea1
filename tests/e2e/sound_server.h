// Real sound servers for the end-to-end tests: Debian's PulseAudio with one null sink, and
// PipeWire with WirePlumber and pipewire-pulse, each started without a session bus or a login
// session (as root, too), and a recorder of the sink's monitor, so a test hears what a
// desktop's sound server would play.
#pragma once

#include "harness.h"

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace e2e {

struct sound_server {
    temp_dir dir; // home, runtime folder (mode 0700) with the socket, and the server's log
    pid_t pid = -1;
    // When run as root: the user that the server runs as, its folder handed to them, so that
    // this user's clients reach it. Empty: the calling user.
    std::string user;
    // The server's socket, dir/run/native.
    std::string socket() const;
    // The environment that makes a client talk to this server and to no other: PULSE_SERVER,
    // HOME and XDG_RUNTIME_DIR of the server and a session bus that does not exist.
    // SDL_AUDIODRIVER stays unset, as on a desktop.
    std::vector<std::string> client_env() const;
    std::string log() const;
};

// Starts pulseaudio with the null sink "out" (44100 Hz, stereo, s16le) and a socket that
// anyone may use, and waits until the socket takes connections. Fails the current test when it
// cannot.
bool start_sound_server(sound_server& server);
// The same for a caller outside a test: false, with the reason in `error`.
bool start_sound_server(sound_server& server, std::string* error);
void stop_sound_server(sound_server& server);

// A PipeWire desktop's sound stack from Debian's packages, headless: pipewire, WirePlumber
// without its D-Bus parts (flatpak portal, device reservation, Bluetooth, cameras; it would
// leave without a session bus) and, with a sink, pipewire-pulse. Its own home, configuration
// folder and runtime folder (mode 0700) with the sockets, no session bus, so it also runs as
// root and beside a desktop's own stack.
struct pipewire_server {
    temp_dir dir; // home, config, run (pipewire-0, pulse/native) and the programs' logs
    pid_t daemon = -1;
    pid_t session_manager = -1;
    pid_t pulse = -1;
    std::string user; // as for sound_server
    // The environment that makes a client talk to this stack and to no other: HOME,
    // XDG_RUNTIME_DIR, PULSE_SERVER (pipewire-pulse's socket) and a session bus that does not
    // exist. SDL_AUDIODRIVER stays unset, as on a desktop.
    std::vector<std::string> client_env() const;
    std::string log() const;
};

// Starts the stack with the null sink "out" (48 kHz, stereo), which WirePlumber makes the
// default, or, with `with_sink` false, without any audio sink (and without pipewire-pulse, as on
// a desktop whose sound server is PulseAudio), and waits until WirePlumber has set the default
// sink (or, without one, has published its defaults) and pipewire-pulse takes connections.
// Fails the current test when it cannot.
bool start_pipewire_server(pipewire_server& server, bool with_sink = true);
// The same for a caller outside a test: false, with the reason in `error`.
bool start_pipewire_server(pipewire_server& server, bool with_sink, std::string* error);
void stop_pipewire_server(pipewire_server& server);

// Sets the graph's `clock.force-quantum` setting (0: none).
bool force_quantum(const pipewire_server& server, unsigned frames);
// Sets the graph's `clock.force-rate` setting (0: none).
bool force_rate(const pipewire_server& server, unsigned hertz);
// For each playback stream in the graph now, whether it came through pipewire-pulse (the
// PulseAudio protocol) rather than from a PipeWire client of its own.
std::vector<bool> playback_streams_through_pulse(const pipewire_server& server);
// The quanta the graph cycled in over about a second, as pw-profiler logs them, in frames at
// the 48 kHz of the sink; empty when nothing cycled.
std::vector<unsigned> graph_quanta(const pipewire_server& server);

// One server per test program, started on the first call and stopped when the program ends.
// Null (and the current test failed) when it cannot be started.
sound_server* shared_sound_server();
// The same for a PipeWire stack with its null sink.
pipewire_server* shared_pipewire_server();

// parec recording the monitor of a server's sink into `path`: s16le, 44100 Hz, stereo, in
// small fragments (10 ms from PulseAudio, 50 ms from pipewire-pulse, whose default fragment of
// 2 s would lose the end), so the file follows what the sink plays closely.
struct monitor_recording {
    pid_t pid = -1;
    std::string path;
    std::string log_path;
};

// Starts the recorder and waits until the first audio arrives. Fails the current test when it
// cannot.
bool start_recording(const sound_server& server, const std::string& path,
                     monitor_recording& recording);
bool start_recording(const pipewire_server& server, const std::string& path,
                     monitor_recording& recording);
// The same for a caller outside a test, through the server that `env` leads to, as `user`
// (empty: the calling user), in fragments of `latency_ms`: false, with the reason in `error`.
bool start_recording(const std::vector<std::string>& env, const std::string& user, int latency_ms,
                     const std::string& path, monitor_recording& recording, std::string* error);
// Sample frames recorded so far.
size_t recorded_frames(const monitor_recording& recording);
// What was recorded so far: interleaved stereo s16 values.
std::vector<int16_t> recorded_samples(const monitor_recording& recording);
void stop_recording(monitor_recording& recording);

// First frame from `from` on that starts `frames` frames in a row with no value above
// `threshold` on either channel, or npos.
size_t first_silence(const std::vector<int16_t>& samples, size_t from, size_t frames,
                     int threshold = 200);
// Polls `done` until it holds or `timeout` passes, reading the player's output meanwhile.
bool wait_for(player& p, const std::function<bool()>& done, duration timeout = 15s);
// Waits (at most `timeout`) until the recording holds a 440 Hz tone from `from` on and
// `seconds` of audio after its start; returns the frame where it starts, or npos.
size_t wait_tone(player& p, const monitor_recording& recording, size_t from, double seconds,
                 duration timeout = 15s);

// The player with the environment `env` on a pseudo-terminal, playing 30 s of a 440 Hz tone
// into `recording`'s sink: the tone must be heard on both channels, "p" must go silent within
// a second and stay so, "p" again must play on within a second without gaps, and "q" must end
// it with the closing line and status 0. `while_playing` runs once the tone is heard, before
// the first key. `server_log` is shown on failure.
void play_pause_resume_quit(const std::vector<std::string>& env, monitor_recording& recording,
                            const std::string& server_log,
                            const std::function<void()>& while_playing = {});

} // namespace e2e
