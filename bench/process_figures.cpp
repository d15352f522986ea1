// Per-thread counts of processes, busy processes beside a measure, the machine's own delays.
#include "process_figures.h"

#include "e2e/process_spawn.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <thread>

namespace compare {

// Reads the counts of each thread from /proc, keeps the processors busy while a measure runs, and
// times how late a real-time thread wakes. The thread listing is the base: the sums and the
// priority change both walk it, so they cover the threads that exist at the moment of the call.
// The counts are totals since a thread began, so a rate needs the difference of two readings.
std::vector<thread_count> thread_counts(pid_t pid) {
    std::vector<thread_count> threads;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    struct dir_closer {
        void operator()(DIR* d) const { closedir(d); }
    };
    std::unique_ptr<DIR, dir_closer> dir(opendir(tasks.c_str()));
    // A process that has already gone leaves no directory to open, and the result is an empty
    // list.
    while (dirent* entry = dir ? readdir(dir.get()) : nullptr) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        thread_count t;
        t.tid = entry->d_name;
        std::string base = tasks + "/" + t.tid;
        std::getline(std::ifstream(base + "/comm"), t.name);
        if (t.tid == std::to_string(pid)) {
            t.name += " (main thread)";
        }
        std::ifstream status(base + "/status");
        for (std::string line; std::getline(status, line);) {
            // Matched from the start of the line, since the nonvoluntary_ctxt_switches line
            // contains the same text.
            if (line.starts_with("voluntary_ctxt_switches:")) {
                t.switches = std::stoll(line.substr(line.find(':') + 1));
            }
        }
        // The first field is the time on a CPU in ns. A thread that ended since the listing leaves
        // its counts at 0.
        std::ifstream(base + "/schedstat") >> t.ns;
        threads.push_back(t);
    }
    return threads;
}

std::pair<double, double> counts_of(const std::vector<pid_t>& pids) {
    double switches = 0, seconds = 0;
    for (pid_t pid : pids) {
        for (const thread_count& t : thread_counts(pid)) {
            switches += static_cast<double>(t.switches);
            seconds += static_cast<double>(t.ns) * 1e-9;
        }
    }
    return {switches, seconds};
}

// Niceness belongs to each thread.
void raise_priority(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) {
        for (const thread_count& t : thread_counts(pid)) {
            setpriority(PRIO_PROCESS, static_cast<id_t>(std::stoi(t.tid)), -11);
        }
    }
}

void beside_busy_processes(const bench& b, const std::function<void()>& body) {
    std::vector<pid_t> busy;
    for (int i = 0; i < 8; i++) {
        busy.push_back(spawn_process({"sh", "-c", "while :; do :; done"}, "/dev/null", b.user));
    }
    body();
    for (pid_t& pid : busy) {
        stop_process(pid, 100ms);
    }
}

wake_delays real_time_wake_delays(double seconds) {
    wake_delays d;
    // The probe has its own thread, so the caller keeps its normal scheduling. Only the probe
    // writes d until the join, so no lock is needed.
    std::thread probe([&] {
        sched_param priority{};
        priority.sched_priority = 50;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
        auto end = steady::now() + std::chrono::duration<double>(seconds);
        while (steady::now() < end) {
            auto asleep = steady::now();
            std::this_thread::sleep_for(5ms);
            double late = seconds_since(asleep) - 0.005;
            // A sleep that took 16 ms is 11 ms late and counts; one of 14 ms is 9 ms late and can
            // only raise latest_s.
            d.late += late >= 0.010;
            d.latest_s = std::max(d.latest_s, late);
        }
    });
    probe.join();
    return d;
}

} // namespace compare
