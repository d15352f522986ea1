// What processes cost the machine, thread by thread, and what the machine does to them: the
// counts the steady-state and profile measures take, and the busy processes the gap measures
// run beside.
#pragma once

#include "bench.h"

#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace compare {

// Voluntary context switches and time on a CPU (ns) of one thread.
struct thread_count {
    std::string tid, name;
    long long switches = 0, ns = 0;
};

// Every thread of `pid`, from /proc (the main thread's name marked so).
std::vector<thread_count> thread_counts(pid_t pid);

// The sum over the processes `pids` (switches, seconds on a CPU).
std::pair<double, double> counts_of(const std::vector<pid_t>& pids);

// A desktop's sound server runs at a raised priority (PulseAudio's own default, nice -11,
// granted there by rtkit); the players do not. Raises every thread of `pids` so.
void raise_priority(const std::vector<pid_t>& pids);

// Eight busy loops as the players' user, at their priority, while `body` runs.
void beside_busy_processes(const bench& b, const std::function<void()>& body);

// How late a thread of the benchmark at a real-time priority wakes from sleeps of 5 ms over
// `seconds`: what the machine itself does to every process, whatever its priority (a virtual
// machine whose host takes its processors away). Needs root; without it the thread runs at the
// normal priority and the figure says less.
struct wake_delays {
    int late = 0;        // wake-ups at least 10 ms late
    double latest_s = 0; // the latest one
};
wake_delays real_time_wake_delays(double seconds);

} // namespace compare
