// A private D-Bus session bus for the end-to-end tests and the clients that talk to a player.
#include "session_bus.h"

#include "process_spawn.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <csignal>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace e2e {

namespace {

// Makes one shell word of the text. Inside single quotes the shell takes everything literally
// except the quote itself, so each one closes the string, adds an escaped quote and opens it
// again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Whether the socket at `path` accepts a connection.
bool accepts(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    // The structure starts zeroed and the copy leaves its last byte alone, so the path ends in a
    // null byte even when it is cut to fit.
    path.copy(where.sun_path, sizeof where.sun_path - 1);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    close(fd);
    return ok;
}

// Turns each run of spaces, line feeds and tabs into one space, so that expected text can be
// written on one line. Leading white space goes entirely, but a trailing run leaves one space: "\n
// a\t\tb\n" becomes "a b ".
std::string squeezed(const std::string& text) {
    std::string out;
    for (char c : text) {
        bool blank = c == ' ' || c == '\n' || c == '\t';
        if (!blank) {
            out += c;
        } else if (!out.empty() && out.back() != ' ') {
            out += ' ';
        }
    }
    return out;
}

} // namespace

bool start_session_bus(session_bus& bus) {
    std::string socket_path = bus.dir.file("bus");
    bus.address = "unix:path=" + socket_path;
    bus.pid = spawn_process(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus.address},
        bus.dir.file("daemon.log"));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        // The plain connect comes first because it is cheap: no dbus-send process is started until
        // the daemon listens. The GetId reply then shows that it also handles messages.
        if (accepts(socket_path) &&
            bus_client(bus, "dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                            "/org/freedesktop/DBus org.freedesktop.DBus.GetId")
                    .find("string") != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "dbus-daemon did not answer: " << read_file(bus.dir.file("daemon.log"));
    stop_session_bus(bus);
    return false;
}

void stop_session_bus(session_bus& bus) {
    if (bus.pid > 0) {
        // A process halted by SIGSTOP does not act on a termination signal it could handle until
        // it continues. The check on the pid matters, since kill with -1 would signal every
        // process this user may signal.
        kill(bus.pid, SIGCONT);
    }
    stop_process(bus.pid);
}

session_bus* shared_session_bus() {
    // The static pointer's deleter runs at program exit and stops the daemon before the folder
    // with its socket is removed. After a failed start the pointer stays null, so the next call
    // tries again.
    static std::unique_ptr<session_bus, void (*)(session_bus*)> bus(nullptr, [](session_bus* b) {
        stop_session_bus(*b);
        delete b;
    });
    if (!bus) {
        auto made = std::make_unique<session_bus>();
        if (!start_session_bus(*made)) {
            return nullptr;
        }
        bus.reset(made.release());
    }
    return bus.get();
}

// The command reaches the shell as it stands, so callers quote any value in it that may hold
// special characters. The variable set in front covers only the first simple command, not later
// parts of a pipeline or list.
std::string bus_client(const session_bus& bus, const std::string& command) {
    return shell_output("DBUS_SESSION_BUS_ADDRESS=" + quoted(bus.address) + " timeout 5 " +
                        command + " 2>&1 </dev/null");
}

std::string playerctl(const session_bus& bus, const std::string& player, const std::string& args) {
    std::string out = bus_client(bus, "playerctl --player=" + quoted(player) + " " + args);
    if (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

std::string bus_call(const session_bus& bus, const std::string& name, const std::string& method,
                     const std::string& arguments) {
    return bus_client(bus, "dbus-send --session --print-reply --dest=" + quoted(name) +
                               " /org/mpris/MediaPlayer2 " + quoted(method) + " " + arguments);
}

std::string bus_properties(const session_bus& bus, const std::string& name,
                           const std::string& interface) {
    return squeezed(bus_call(bus, name, "org.freedesktop.DBus.Properties.GetAll",
                             "string:" + quoted(interface)));
}

std::string mpris_instance_name(pid_t pid) {
    return mpris_name + ".instance" + std::to_string(pid);
}

run_options on_bus(const session_bus& bus, const std::string& address) {
    run_options options;
    options.args = {address};
    options.input = input_kind::terminal;
    options.env = {bus.env()};
    return options;
}

// Runs playerctl through the same harness class as the player, which collects its output. The
// caller's arguments come after the fixed options.
std::unique_ptr<player> follow_player(const session_bus& bus,
                                      const std::vector<std::string>& args) {
    run_options options;
    options.binary = "/usr/bin/playerctl";
    options.args = {"--player=veltramonde", "--follow"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = {bus.env()};
    options.disk_audio = false;
    return std::make_unique<player>(options);
}

// Looks at the output before checking the deadline, so even a zero timeout searches once. On a
// timeout the offset stays where it was.
bool wait_followed_line(player& watcher, const std::string& line, size_t* from, duration timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (size_t at = watcher.out.find(line + "\n", *from); at != std::string::npos;
             at = watcher.out.find(line + "\n", at + 1)) {
            // A hit counts only at the start of a line. With the line "b" and the output
            // "ab\nb\n", the hit at 1 follows an "a" and is passed over; the one at 3 counts, and
            // the offset becomes 5.
            if (at == 0 || watcher.out[at - 1] == '\n') {
                *from = at + line.size() + 1;
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        watcher.pump(10ms);
    }
}

namespace {

// Calls after which a client asks the player for an answer (a Ping, which sd-bus answers
// itself); the answer says that the player has taken everything sent before it.
constexpr int flood_batch = 16;

// Lives on the stack of its client's thread and is touched only there, so the count needs no
// atomic; totals shared between clients are in the flood.
struct flood_client {
    bus_flood* flood;
    int waiting = 0; // calls sent that the player has not been seen to take yet
};

// Called from sd_bus_process on the client's own thread. An error reply also frees the batch's
// place in the window, so the client keeps sending, and it adds one error, not sixteen.
int flood_answered(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* client = static_cast<flood_client*>(userdata);
    client->waiting -= flood_batch;
    client->flood->answers += flood_batch;
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        client->flood->errors++;
    }
    return 0;
}

// One GetAll of the player's interface without asking for the answer: the player does all
// the work of it, the bus daemon only half.
int send_get_all(sd_bus* connection, const std::string& name) {
    sd_bus_message* call = nullptr;
    int r =
        sd_bus_message_new_method_call(connection, &call, name.c_str(), "/org/mpris/MediaPlayer2",
                                       "org.freedesktop.DBus.Properties", "GetAll");
    // Each step runs only if the one before succeeded, and the first failure is what the caller
    // gets. The unref below is reached either way and accepts a null message.
    if (r >= 0) {
        r = sd_bus_message_append(call, "s", "org.mpris.MediaPlayer2.Player");
    }
    if (r >= 0) {
        r = sd_bus_message_set_expect_reply(call, 0);
    }
    if (r >= 0) {
        r = sd_bus_send(connection, call, nullptr);
    }
    sd_bus_message_unref(call);
    return r;
}

// Takes the address and name by value because the thread may outlive the caller's strings. The
// flood itself must stay in place until the thread is joined.
void run_flood_client(bus_flood* flood, std::string address, std::string name, int in_flight) {
    sd_bus* connection = nullptr;
    // Being set as a bus client makes the start send the Hello call, which a bus daemon requires
    // before it passes on other messages.
    if (sd_bus_new(&connection) < 0 || sd_bus_set_address(connection, address.c_str()) < 0 ||
        sd_bus_set_bus_client(connection, 1) < 0 || sd_bus_start(connection) < 0) {
        sd_bus_unref(connection);
        flood->errors++;
        return;
    }
    flood_client client{flood};
    while (!flood->stopping) {
        // Sends whole batches while they fit. With a limit of 40, two batches make 32 waiting and
        // a third would make 48, so it stops there; a limit below 16 sends nothing.
        while (client.waiting + flood_batch <= in_flight) {
            bool sent = true;
            for (int i = 0; i < flood_batch && sent; i++) {
                sent = send_get_all(connection, name) >= 0;
            }
            // Floating slot: it goes with its answer.
            if (!sent ||
                sd_bus_call_method_async(connection, nullptr, name.c_str(),
                                         "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Peer",
                                         "Ping", flood_answered, &client, "") < 0) {
                flood->errors++;
                // The flag is shared, so a failed send ends every client; the break alone would
                // leave only the inner loop.
                flood->stopping = true;
                break;
            }
            client.waiting += flood_batch;
        }
        int r = sd_bus_process(connection, nullptr);
        if (r < 0) {
            flood->errors++;
            break;
        }
        if (r == 0) {
            // Waits at most 10 ms (the argument is in microseconds), so a request to stop is
            // noticed soon even when no answer arrives.
            sd_bus_wait(connection, 10000);
        }
    }
    sd_bus_flush_close_unref(connection);
}

} // namespace

// Destroying a thread that is still joinable ends the program, so the clients are joined here.
// After an explicit stop the list is empty and this does nothing.
bus_flood::~bus_flood() {
    stop_bus_flood(*this);
}

void start_bus_flood(bus_flood& flood, const session_bus& bus, const std::string& name, int clients,
                     int in_flight) {
    for (int i = 0; i < clients; i++) {
        flood.clients.emplace_back(run_flood_client, &flood, bus.address, name, in_flight);
    }
}

void stop_bus_flood(bus_flood& flood) {
    // Must be set before the joins, since the clients loop until they see it. It is not cleared
    // again, so one flood serves one run.
    flood.stopping = true;
    for (std::thread& client : flood.clients) {
        client.join();
    }
    flood.clients.clear();
}

// The bus daemon answers this question itself, so a player that holds the name but is busy still
// counts. One try may take the client's own 5 s, so the wait can run past the timeout.
bool wait_bus_name(const session_bus& bus, const std::string& name, duration timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string owner =
            bus_client(bus, "dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                            "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:" +
                                quoted(name));
        if (owner.find("boolean true") != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

} // namespace e2e
