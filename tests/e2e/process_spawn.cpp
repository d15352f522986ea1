// Starting and stopping the harness's helper processes.
#include "process_spawn.h"

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace e2e {

// Forks and executes helper commands, and ends and reaps them later. The two shorter overloads end
// in the one taking spawn_options, which prepares arguments and account before the fork; the child
// then sets up streams, namespace, descriptors and user in that order. The parent returns right
// after the fork, so a failed setup shows only in the child's exit status: 124, 125 or 127.
pid_t spawn_process(const std::vector<std::string>& argv, const std::string& log_path,
                    bool unprivileged) {
    // A bare const char* would convert to bool before std::string, so this overload would call
    // itself without end.
    return spawn_process(argv, log_path, std::string(unprivileged ? "nobody" : ""));
}

pid_t spawn_process(const std::vector<std::string>& argv, const std::string& log_path,
                    const std::string& user) {
    return spawn_process(argv, log_path, spawn_options{user});
}

pid_t spawn_process(const std::vector<std::string>& argv, const std::string& log_path,
                    const spawn_options& options) {
    const std::string& user = options.user;
    std::vector<std::string> strings = argv;
    std::vector<char*> args;
    for (std::string& a : strings) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    // Looked up before the fork: the child of a threaded program should only make system calls.
    const passwd* account = !user.empty() && getuid() == 0 ? getpwnam(user.c_str()) : nullptr;
    uid_t uid = account ? account->pw_uid : 0;
    gid_t gid = account ? account->pw_gid : 0;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // The signal mask survives fork and exec; a SIGTERM blocked in the calling thread would
        // stay blocked in the helper.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int in = options.standard_input >= 0 ? options.standard_input : open("/dev/null", O_RDONLY);
        int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(in, 0);
        dup2(log, 1);
        dup2(log, 2);
        if (options.network_namespace >= 0 && setns(options.network_namespace, CLONE_NEWNET) != 0) {
            _exit(125);
        }
        // Only now, as dup2 and setns above still needed their descriptors.
        for (int fd = 3; fd < 1024; fd++) {
            close(fd);
        }
        // The uid goes last: without root, setgroups and setgid would be refused.
        if (account && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
            _exit(125);
        }
        // Set after the change of user, which clears it: a test program that dies takes its
        // servers and sources with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before the prctl sends no signal, but the child's parent has then
        // changed.
        if (getppid() != parent) {
            _exit(124);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void stop_process(pid_t& pid, duration grace) {
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    int status;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    // A second call then returns at the top instead of signalling a reused pid.
    pid = -1;
}

} // namespace e2e
