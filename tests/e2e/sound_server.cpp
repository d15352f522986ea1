// Real PulseAudio and PipeWire servers for the end-to-end tests and a recorder of their null
// sink's monitor.
#include "sound_server.h"

#include "process_spawn.h"
#include "program_shared.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace e2e {

namespace {

using clock = std::chrono::steady_clock;

// Whether the child `pid` has ended; if so it is reaped and `pid` becomes -1, so that nothing
// signals a number the system may have given to another process since.
bool exited(pid_t& pid) {
    int status;
    if (pid <= 0 || waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return true;
    }
    return false;
}

bool socket_answers(const std::string& path) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bool connected = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return connected;
}

// The programs are run through env(1), which gives them the environment and then becomes
// them: the pid stays theirs.
std::vector<std::string> with_env(std::vector<std::string> env,
                                  const std::vector<std::string>& argv) {
    env.insert(env.begin(), "env");
    env.insert(env.end(), argv.begin(), argv.end());
    return env;
}

// Hands `folder` and everything in it to `user` (nothing when empty); false when it cannot.
bool hand_to(const std::string& folder, const std::string& user) {
    return user.empty() || shell("chown -R '" + user + "' '" + folder + "'") == 0;
}

} // namespace

std::string sound_server::socket() const {
    return dir.file("run/native");
}

std::vector<std::string> sound_server::client_env() const {
    return {
        "PULSE_SERVER=unix:" + socket(),
        "HOME=" + dir.file("home"),
        "XDG_RUNTIME_DIR=" + dir.file("run"),
        // A server that finds a session bus leaves when the desktop's server holds the bus
        // name there; a client would look for a server on it.
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir.file("no-bus"),
    };
}

std::string sound_server::log() const {
    return read_file(dir.file("pulseaudio.log"));
}

bool start_sound_server(sound_server& server) {
    std::string error;
    if (!start_sound_server(server, &error)) {
        ADD_FAILURE() << error;
        return false;
    }
    return true;
}

bool start_sound_server(sound_server& server, std::string* error) {
    mkdir(server.dir.file("home").c_str(), 0700);
    mkdir(server.dir.file("run").c_str(), 0700);
    if (!hand_to(server.dir.path, server.user)) {
        *error = "cannot hand " + server.dir.path + " to " + server.user;
        return false;
    }
    std::vector<std::string> env = server.client_env();
    // No realtime or raised priority, which need rights a test must not ask for; no idle exit;
    // no default configuration script: only the two modules named here.
    server.pid = spawn_process(
        with_env(env,
                 {"pulseaudio", "--daemonize=no", "-n", "--use-pid-file=no", "--exit-idle-time=-1",
                  "--realtime=no", "--high-priority=no", "--log-target=stderr", "-L",
                  "module-null-sink sink_name=out rate=44100 channels=2 format=s16le", "-L",
                  "module-native-protocol-unix socket=" + server.socket() + " auth-anonymous=1"}),
        server.dir.file("pulseaudio.log"), server.user);
    auto deadline = clock::now() + 10s;
    while (clock::now() < deadline && !exited(server.pid)) {
        if (socket_answers(server.socket())) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    stop_sound_server(server);
    *error = "pulseaudio did not open its socket:\n" + server.log();
    return false;
}

void stop_sound_server(sound_server& server) {
    stop_process(server.pid);
}

std::vector<std::string> pipewire_server::client_env() const {
    return {
        "HOME=" + dir.file("home"),
        "XDG_RUNTIME_DIR=" + dir.file("run"),
        "PULSE_SERVER=unix:" + dir.file("run/pulse/native"),
        // PipeWire's portal module and WirePlumber would look for a desktop's bus there.
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir.file("no-bus"),
    };
}

std::string pipewire_server::log() const {
    std::string text;
    for (const char* name : {"pipewire", "wireplumber", "pipewire-pulse"}) {
        text +=
            std::string("--- ") + name + ":\n" + read_file(dir.file(std::string(name) + ".log"));
    }
    return text;
}

namespace {

// Runs a PipeWire tool for `server` to its end (at most 5 s); its output, or nothing when it
// failed.
std::optional<std::string> run_tool(const pipewire_server& server,
                                    const std::vector<std::string>& argv) {
    std::string log = server.dir.file("tool.log");
    unlink(log.c_str());
    std::vector<std::string> env = server.client_env();
    env.push_back("XDG_CONFIG_HOME=" + server.dir.file("config"));
    pid_t pid = spawn_process(with_env(env, argv), log, server.user);
    auto deadline = clock::now() + 5s;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (clock::now() >= deadline) {
            stop_process(pid);
            return std::nullopt;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return read_file(log);
}

// The null sink, and a name for it that SDL's pipewire backend needs to list it.
constexpr const char* null_sink_conf = R"(context.objects = [
  { factory = adapter
    args = {
      factory.name = support.null-audio-sink
      node.name = out
      node.description = out
      media.class = Audio/Sink
      audio.position = [ FL FR ]
      audio.rate = 48000
    }
  }
]
)";

// Set before WirePlumber's own files enable the monitors (at 90): no sound cards, cameras or
// Bluetooth to look for, no device reservation, no flatpak portal, all of which need D-Bus.
constexpr const char* headless_main_lua = R"(alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
)";
constexpr const char* headless_bluetooth_lua = "bluez_monitor.enabled = false\n";

} // namespace

bool start_pipewire_server(pipewire_server& server, bool with_sink) {
    std::string error;
    if (!start_pipewire_server(server, with_sink, &error)) {
        ADD_FAILURE() << error;
        return false;
    }
    return true;
}

bool start_pipewire_server(pipewire_server& server, bool with_sink, std::string* error) {
    for (const char* folder :
         {"home", "run", "config", "config/pipewire", "config/pipewire/pipewire.conf.d",
          "config/wireplumber", "config/wireplumber/main.lua.d",
          "config/wireplumber/bluetooth.lua.d"}) {
        mkdir(server.dir.file(folder).c_str(), 0700);
    }
    if (with_sink) {
        write_file(server.dir.file("config/pipewire/pipewire.conf.d/out.conf"), null_sink_conf);
    }
    write_file(server.dir.file("config/wireplumber/main.lua.d/60-headless.lua"), headless_main_lua);
    write_file(server.dir.file("config/wireplumber/bluetooth.lua.d/60-headless.lua"),
               headless_bluetooth_lua);
    if (!hand_to(server.dir.path, server.user)) {
        *error = "cannot hand " + server.dir.path + " to " + server.user;
        return false;
    }
    std::vector<std::string> env = server.client_env();
    env.push_back("XDG_CONFIG_HOME=" + server.dir.file("config"));
    server.daemon =
        spawn_process(with_env(env, {"pipewire"}), server.dir.file("pipewire.log"), server.user);
    auto deadline = clock::now() + 10s;
    while (!socket_answers(server.dir.file("run/pipewire-0"))) {
        if (clock::now() >= deadline || exited(server.daemon)) {
            stop_pipewire_server(server);
            *error = "pipewire did not open its socket:\n" + server.log();
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    server.session_manager = spawn_process(with_env(env, {"wireplumber"}),
                                           server.dir.file("wireplumber.log"), server.user);
    if (with_sink) {
        server.pulse = spawn_process(with_env(env, {"pipewire-pulse"}),
                                     server.dir.file("pipewire-pulse.log"), server.user);
    }
    // The default sink is WirePlumber's to set; without a sink, its defaults appear empty.
    auto ready = [&] {
        std::optional<std::string> defaults =
            run_tool(server, {"pw-metadata", "-n", "default", "0", "default.audio.sink"});
        if (!defaults || defaults->find("Found \"default\" metadata") == std::string::npos) {
            return false;
        }
        return with_sink ? defaults->find("{\"name\":\"out\"}") != std::string::npos &&
                               socket_answers(server.dir.file("run/pulse/native"))
                         : true;
    };
    while (!ready()) {
        if (clock::now() >= deadline || exited(server.daemon) || exited(server.session_manager) ||
            (with_sink && exited(server.pulse))) {
            stop_pipewire_server(server);
            *error = "the PipeWire stack did not set a default sink:\n" + server.log();
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

void stop_pipewire_server(pipewire_server& server) {
    stop_process(server.pulse);
    stop_process(server.session_manager);
    stop_process(server.daemon);
}

bool force_quantum(const pipewire_server& server, unsigned frames) {
    return run_tool(server, {"pw-metadata", "-n", "settings", "0", "clock.force-quantum",
                             std::to_string(frames)})
        .has_value();
}

bool force_rate(const pipewire_server& server, unsigned hertz) {
    return run_tool(server, {"pw-metadata", "-n", "settings", "0", "clock.force-rate",
                             std::to_string(hertz)})
        .has_value();
}

std::vector<bool> playback_streams_through_pulse(const pipewire_server& server) {
    std::vector<bool> streams;
    std::optional<std::string> dump = run_tool(server, {"pw-dump"});
    if (!dump) {
        return streams;
    }
    // Each object's properties are one flat JSON object of strings and numbers, after its
    // type; a client's properties may repeat its stream's.
    const std::string stream_class = R"("media.class": "Stream/Output/Audio")";
    for (size_t at = dump->find(stream_class); at != std::string::npos;
         at = dump->find(stream_class, at + 1)) {
        size_t type = dump->rfind(R"("type": ")", at);
        if (type == std::string::npos ||
            dump->compare(type, 33, R"("type": "PipeWire:Interface:Node")") != 0) {
            continue;
        }
        size_t begin = dump->rfind('{', at);
        size_t end = dump->find('}', at);
        std::string props = dump->substr(begin, end - begin);
        streams.push_back(props.find(R"("client.api": "pipewire-pulse")") != std::string::npos);
    }
    return streams;
}

std::vector<unsigned> graph_quanta(const pipewire_server& server) {
    std::string path = server.dir.file("profile.log");
    unlink(path.c_str());
    // pw-profiler also leaves plot scripts in its working folder: the server's.
    std::vector<std::string> argv = with_env(server.client_env(), {"pw-profiler", "-o", path});
    argv.insert(argv.begin() + 1, "--chdir=" + server.dir.path);
    pid_t profiler = spawn_process(argv, server.dir.file("profiler.log"), server.user);
    std::this_thread::sleep_for(1500ms);
    stop_process(profiler);
    // One line per cycle; its fourth field is the cycle's length in microseconds.
    std::vector<unsigned> quanta;
    std::istringstream lines(read_file(path));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        long long skip, microseconds = 0;
        if (fields >> skip >> skip >> skip >> microseconds && microseconds > 0) {
            quanta.push_back(static_cast<unsigned>((microseconds * 48 + 500) / 1000));
        }
    }
    return quanta;
}

sound_server* shared_sound_server() {
    static program_shared<sound_server> shared;
    return shared_for_program<sound_server>(
        shared, "sound server", [](sound_server& server) { return start_sound_server(server); },
        stop_sound_server);
}

bool start_recording(const std::vector<std::string>& env, const std::string& user, int latency_ms,
                     const std::string& path, monitor_recording& recording, std::string* error) {
    recording.path = path;
    recording.log_path = path + ".log";
    recording.pid = spawn_process(
        with_env(env,
                 {"parec", "--device=out.monitor", "--latency-msec=" + std::to_string(latency_ms),
                  "--format=s16le", "--rate=44100", "--channels=2", "--raw", path}),
        recording.log_path, user);
    auto deadline = clock::now() + 10s;
    while (clock::now() < deadline && !exited(recording.pid)) {
        if (recorded_frames(recording) > 0) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    stop_recording(recording);
    *error = "parec recorded nothing:\n" + read_file(recording.log_path);
    return false;
}

namespace {

// parec through the server that `env` leads to, in fragments of `latency_ms`.
bool start_parec(const std::vector<std::string>& env, int latency_ms, const std::string& path,
                 monitor_recording& recording, const std::string& server_log) {
    std::string error;
    if (!start_recording(env, "", latency_ms, path, recording, &error)) {
        ADD_FAILURE() << error << server_log;
        return false;
    }
    return true;
}

} // namespace

bool start_recording(const sound_server& server, const std::string& path,
                     monitor_recording& recording) {
    return start_parec(server.client_env(), 10, path, recording, server.log());
}

bool start_recording(const pipewire_server& server, const std::string& path,
                     monitor_recording& recording) {
    return start_parec(server.client_env(), 50, path, recording, server.log());
}

size_t recorded_frames(const monitor_recording& recording) {
    struct stat st;
    return stat(recording.path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) / 4 : 0;
}

std::vector<int16_t> recorded_samples(const monitor_recording& recording) {
    std::string bytes = read_file(recording.path);
    std::vector<int16_t> values(bytes.size() / 4 * 2);
    memcpy(values.data(), bytes.data(), values.size() * 2);
    return values;
}

void stop_recording(monitor_recording& recording) {
    stop_process(recording.pid);
}

} // namespace e2e

namespace e2e {

namespace {

using namespace e2e::texts;

// With the device buffer of 1024 frames, a sound server on a busy machine now and then plays a
// few milliseconds of silence in between; a player that stops feeding it leaves far longer.
constexpr size_t longest_gap = output_rate / 4;
// A key acts once the audio queued before it has played: about 0.2 s and the server's buffers.
constexpr size_t longest_key_delay = output_rate;

} // namespace

pipewire_server* shared_pipewire_server() {
    static program_shared<pipewire_server> shared;
    return shared_for_program<pipewire_server>(
        shared, "PipeWire server",
        [](pipewire_server& server) { return start_pipewire_server(server); },
        stop_pipewire_server);
}

size_t first_silence(const std::vector<int16_t>& samples, size_t from, size_t frames,
                     int threshold) {
    size_t quiet = 0;
    for (size_t f = from; f < frame_count(samples); f++) {
        bool silent =
            std::abs(samples[2 * f]) <= threshold && std::abs(samples[2 * f + 1]) <= threshold;
        quiet = silent ? quiet + 1 : 0;
        if (quiet == frames) {
            return f + 1 - frames;
        }
    }
    return std::string::npos;
}

bool wait_for(player& p, const std::function<bool()>& done, duration timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        p.pump(50ms);
    }
    return true;
}

size_t wait_tone(player& p, const monitor_recording& recording, size_t from, double seconds,
                 duration timeout) {
    size_t start = std::string::npos;
    bool found = wait_for(
        p,
        [&] {
            std::vector<int16_t> audio = recorded_samples(recording);
            start = find_tone(audio, 440, from);
            if (start != std::string::npos) {
                // The window that holds the tone may begin in the silence before it.
                start = first_sound(audio, 200, start);
            }
            return start != std::string::npos &&
                   frame_count(audio) >= start + static_cast<size_t>(seconds * output_rate);
        },
        timeout);
    return found ? start : std::string::npos;
}

void play_pause_resume_quit(const std::vector<std::string>& env, monitor_recording& recording,
                            const std::string& server_log,
                            const std::function<void()>& while_playing) {
    temp_dir media;
    make_media("-f lavfi -i sine=frequency=440:duration=30", media.file("tone.mp3"));
    run_options options;
    options.args = {media.file("tone.mp3")};
    options.input = input_kind::terminal;
    options.disk_audio = false;
    options.env = env;
    player p(options);
    ASSERT_TRUE(p.wait_raw_mode());
    size_t heard = wait_tone(p, recording, 0, 1.0);
    ASSERT_NE(heard, std::string::npos) << "stderr: " << p.err << "\nserver:\n" << server_log;
    if (while_playing) {
        while_playing();
    }

    // Frames recorded when each key is typed: the sink has played up to there.
    size_t pause_at = recorded_frames(recording);
    p.send("p");
    ASSERT_TRUE(p.wait_stdout(paused_line));
    ASSERT_TRUE(
        wait_for(p, [&] { return recorded_frames(recording) >= pause_at + 3 * output_rate / 2; }));
    size_t resume_at = recorded_frames(recording);
    p.send("p");
    ASSERT_TRUE(p.wait_stdout(playing_line));
    size_t resumed = wait_tone(p, recording, resume_at, 1.0);
    ASSERT_NE(resumed, std::string::npos) << "no tone after the second p";

    size_t quit_at = recorded_frames(recording);
    quit_in_order(p);
    stop_recording(recording);
    EXPECT_EQ(p.out, banner + paused_line + playing_line + closing);
    EXPECT_EQ(p.err, "");

    std::vector<int16_t> audio = recorded_samples(recording);
    {
        SCOPED_TRACE("before the pause");
        expect_tone(audio, heard, output_rate / 2, 440);
        EXPECT_GE(first_silence(audio, heard, longest_gap), pause_at) << "a gap while playing";
    }
    {
        SCOPED_TRACE("paused");
        size_t silent_from = first_silence(audio, pause_at, longest_gap);
        ASSERT_NE(silent_from, std::string::npos) << "never silent after the first p";
        EXPECT_LT(silent_from - pause_at, longest_key_delay);
        EXPECT_GE(first_sound(audio, 200, silent_from), resume_at) << "sound while paused";
    }
    {
        SCOPED_TRACE("after the second p");
        EXPECT_LT(resumed - resume_at, longest_key_delay);
        expect_tone(audio, resumed, output_rate / 2, 440);
        EXPECT_GE(first_silence(audio, resumed, longest_gap), quit_at) << "a gap after resuming";
    }
}

} // namespace e2e
