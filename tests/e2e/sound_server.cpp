// A real PulseAudio server for the end-to-end tests and a recorder of its null sink's monitor.
#include "sound_server.h"

#include "icecast.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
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

std::unique_ptr<sound_server> shared_server;
bool shared_tried = false;

// Stops the shared server once every test of the program has run.
struct sound_server_environment : ::testing::Environment {
    void TearDown() override {
        if (shared_server) {
            stop_sound_server(*shared_server);
            shared_server.reset();
        }
    }
};
[[maybe_unused]] ::testing::Environment* const registered_environment =
    ::testing::AddGlobalTestEnvironment(new sound_server_environment);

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
        "SDL_AUDIODRIVER=pulseaudio",
    };
}

std::string sound_server::log() const {
    return read_file(dir.file("pulseaudio.log"));
}

bool start_sound_server(sound_server& server) {
    mkdir(server.dir.file("home").c_str(), 0700);
    mkdir(server.dir.file("run").c_str(), 0700);
    std::vector<std::string> env = server.client_env();
    env.pop_back(); // SDL_AUDIODRIVER is the player's
    // No realtime or raised priority, which need rights a test must not ask for; no idle exit;
    // no default configuration script: only the two modules named here.
    server.pid = spawn_process(
        with_env(env,
                 {"pulseaudio", "--daemonize=no", "-n", "--use-pid-file=no", "--exit-idle-time=-1",
                  "--realtime=no", "--high-priority=no", "--log-target=stderr", "-L",
                  "module-null-sink sink_name=out rate=44100 channels=2 format=s16le", "-L",
                  "module-native-protocol-unix socket=" + server.socket() + " auth-anonymous=1"}),
        server.dir.file("pulseaudio.log"));
    auto deadline = clock::now() + 10s;
    while (clock::now() < deadline && !exited(server.pid)) {
        if (socket_answers(server.socket())) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    stop_sound_server(server);
    ADD_FAILURE() << "pulseaudio did not open its socket:\n" << server.log();
    return false;
}

void stop_sound_server(sound_server& server) {
    stop_process(server.pid);
}

sound_server* shared_sound_server() {
    if (!shared_tried) {
        shared_tried = true;
        auto server = std::make_unique<sound_server>();
        if (start_sound_server(*server)) {
            shared_server = std::move(server);
        }
    }
    if (!shared_server) {
        ADD_FAILURE() << "the shared sound server could not be started";
    }
    return shared_server.get();
}

bool start_recording(const sound_server& server, const std::string& path,
                     monitor_recording& recording) {
    recording.path = path;
    recording.log_path = path + ".log";
    std::vector<std::string> env = server.client_env();
    env.pop_back();
    recording.pid = spawn_process(
        with_env(env, {"parec", "--device=out.monitor", "--latency-msec=10", "--format=s16le",
                       "--rate=44100", "--channels=2", "--raw", path}),
        recording.log_path);
    auto deadline = clock::now() + 10s;
    while (clock::now() < deadline && !exited(recording.pid)) {
        if (recorded_frames(recording) > 0) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    stop_recording(recording);
    ADD_FAILURE() << "parec recorded nothing:\n" << read_file(recording.log_path) << server.log();
    return false;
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
