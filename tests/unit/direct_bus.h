// sd-bus without a daemon, for the unit tests: two connections on the ends of a socketpair, one
// a client and one the server, both run by hand from the test's own thread.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

struct direct_bus {
    sd_bus* client = nullptr; // the player's end
    sd_bus* server = nullptr; // the end that stands for the desktop
    bool started = false;     // both ends were set up (they may still be authenticating)

    direct_bus() {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) < 0) {
            return;
        }
        sd_id128_t id;
        started = sd_bus_new(&client) >= 0 && sd_bus_set_fd(client, ends[0], ends[0]) >= 0 &&
                  sd_bus_start(client) >= 0 && sd_bus_new(&server) >= 0 &&
                  sd_id128_randomize(&id) >= 0 && sd_bus_set_server(server, 1, id) >= 0 &&
                  sd_bus_set_fd(server, ends[1], ends[1]) >= 0 && sd_bus_start(server) >= 0;
    }
    ~direct_bus() {
        sd_bus_close_unref(client);
        sd_bus_close_unref(server);
    }
    direct_bus(const direct_bus&) = delete;
    direct_bus& operator=(const direct_bus&) = delete;

    // Runs both ends until `done` holds, for at most `timeout`; whether it came to hold.
    bool run_until(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            int worked = 0;
            for (sd_bus* end : {client, server}) {
                if (sd_bus_is_open(end) > 0) {
                    worked += sd_bus_process(end, nullptr) > 0;
                }
            }
            if (worked == 0) {
                sd_bus_wait(server, 1000);
            }
        }
        return true;
    }

    // Runs both ends until they have authenticated each other.
    bool ready() {
        return started && run_until([&] {
                   return sd_bus_is_ready(client) > 0 && sd_bus_is_ready(server) > 0;
               });
    }
};

// Whether sd-bus takes `text` (up to its first NUL) as a string: appended to a signal made on
// `bus`, which is never sent.
inline bool bus_takes_string(sd_bus* bus, const std::string& text) {
    sd_bus_message* trial = nullptr;
    int r = sd_bus_message_new_signal(bus, &trial, "/t", "t.t", "T");
    if (r >= 0) {
        r = sd_bus_message_append(trial, "s", text.c_str());
    }
    sd_bus_message_unref(trial);
    return r >= 0;
}
