// The harness's one way to start a helper process (a server, a source, a busy loop): its
// arguments, its user, its network namespace and its standard input; and its stop.
#pragma once

#include "fixtures.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace e2e {

// Starts `argv` (argv[0] is looked up in PATH) with standard input from /dev/null and both
// output streams appended to `log_path`; with `unprivileged` and when run as root, as the user
// "nobody". The child is killed when the test program dies. Returns its pid, or -1.
pid_t spawn_process(const std::vector<std::string>& argv, const std::string& log_path,
                    bool unprivileged = false);
// The same, when run as root, as `user` (empty: the calling user).
pid_t spawn_process(const std::vector<std::string>& argv, const std::string& log_path,
                    const std::string& user);

// Where a process is started: as whom, in which network namespace, reading what.
struct spawn_options {
    std::string user;           // when run as root; empty: the calling user
    int network_namespace = -1; // a namespace's descriptor to enter first; -1: this one
    int standard_input = -1;    // a descriptor to read; -1: /dev/null
};
pid_t spawn_process(const std::vector<std::string>& argv, const std::string& log_path,
                    const spawn_options& options);
// Stops the process `pid` (SIGTERM, then SIGKILL after `grace`) and reaps it; sets it to -1.
void stop_process(pid_t& pid, duration grace = 2s);

} // namespace e2e
