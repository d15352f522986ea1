// A private D-Bus session bus for the end-to-end tests (Debian's dbus-daemon on a socket in a
// temp folder) and the clients that talk to a player on it: playerctl and dbus-send.
#pragma once

#include "harness.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace e2e {

struct session_bus {
    temp_dir dir;
    std::string address; // unix:path=... of its socket
    pid_t pid = -1;
    // "DBUS_SESSION_BUS_ADDRESS=..." for `run_options::env`.
    std::string env() const { return "DBUS_SESSION_BUS_ADDRESS=" + address; }
};

// Starts `dbus-daemon --session` on a socket in `bus.dir` and waits until it answers. Fails
// the current test when it cannot.
bool start_session_bus(session_bus& bus);
// Stops the daemon (also when it was stopped with SIGSTOP) and reaps it.
void stop_session_bus(session_bus& bus);

// One bus per test program, started on the first call and stopped when the program ends.
// Null (and the current test failed) when it cannot be started.
session_bus* shared_session_bus();

// Runs the client command line `command` (playerctl, dbus-send ...) against `bus` with a
// deadline of a few seconds; returns what it wrote on standard output and standard error.
std::string bus_client(const session_bus& bus, const std::string& command);

// `playerctl --player=PLAYER ARGS` against `bus`; its output without the last line feed.
std::string playerctl(const session_bus& bus, const std::string& player, const std::string& args);

// Calls `method` (with dbus-send's typed `arguments`) on the player's object at the bus name
// `name`; returns dbus-send's printed reply, or its error text.
std::string bus_call(const session_bus& bus, const std::string& name, const std::string& method,
                     const std::string& arguments = "");

// Every property of `interface` of the player at `name`, as dbus-send prints them with runs of
// white space shrunk to one space: `string "Identity" variant string "veltramonde" )`.
std::string bus_properties(const session_bus& bus, const std::string& name,
                           const std::string& interface);

// The bus name of the first player, and of another one when that is taken.
inline const std::string mpris_name = "org.mpris.MediaPlayer2.veltramonde";
std::string mpris_instance_name(pid_t pid);

// A player with its own bus in its environment, its standard input on a pseudo-terminal.
run_options on_bus(const session_bus& bus, const std::string& address);

// `playerctl --player=veltramonde --follow ARGS` on `bus`, running until it is destroyed; each
// line it prints (one per change it sees) lands in its `out`.
std::unique_ptr<player> follow_player(const session_bus& bus, const std::vector<std::string>& args);

// Waits until a player holds `name` on `bus`.
bool wait_bus_name(const session_bus& bus, const std::string& name, duration timeout = 10s);

// Waits until the follower `watcher` (see `follow_player`) has printed the line `line` at or
// after the offset `*from` of its output, and moves `*from` past that line. So a run of calls
// checks that lines came in that order, whatever else came between them.
bool wait_followed_line(player& watcher, const std::string& line, size_t* from,
                        duration timeout = 10s);

// Bus clients that call GetAll on the player's interface again and again, each on its own
// connection, without waiting for the answers: the player's side of the bus always has
// calls waiting.
struct bus_flood {
    std::vector<std::thread> clients;
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> answers{0}; // calls that the player has taken, by every client
    std::atomic<uint64_t> errors{0};  // calls that could not be sent or failed
    ~bus_flood();
};
// Starts `clients` clients on `bus` calling the player at `name`, each keeping up to
// `in_flight` calls that the player has not taken yet.
void start_bus_flood(bus_flood& flood, const session_bus& bus, const std::string& name, int clients,
                     int in_flight);
// Stops the clients and waits for them.
void stop_bus_flood(bus_flood& flood);

} // namespace e2e
