// An impaired network link between two network namespaces, made with vde_switch and wirefilter.
#include "impaired_link.h"

#include "process_spawn.h"
#include "program_shared.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {

namespace {

using clock = std::chrono::steady_clock;

// The two ends of the link. The addresses exist only inside the namespaces made here.
constexpr const char* server_tap = "srv0";
constexpr const char* player_tap = "lis0";
constexpr const char* server_ip = "10.77.0.1";
// Both addresses get a /24 prefix in configure_sides, so each end reaches the other directly and
// neither namespace needs a gateway.
constexpr const char* player_ip = "10.77.0.2";
// The first byte 02 marks a locally administered unicast address. configure_sides gives each
// address to its own tap and also enters it in the neighbour table of the opposite side.
constexpr const char* server_mac = "02:00:00:77:00:01";
constexpr const char* player_mac = "02:00:00:77:00:02";
// The trailing space counts: read_to_prompt compares the end of a reply with this whole string.
constexpr const char* filter_prompt = "VDEwf$ ";

// A new, empty network namespace, as a descriptor. Made on a thread of its own, which alone
// moves into it; the namespace outlives the thread through the descriptor.
int new_namespace(std::string* error) {
    int fd = -1;
    std::thread maker([&] {
        // unshare with CLONE_NEWNET moves only the calling thread, so the test's own threads stay
        // where they are.
        if (unshare(CLONE_NEWNET) != 0) {
            *error = std::string("cannot make a network namespace: ") + strerror(errno);
            return;
        }
        // The path has to be thread-self: /proc/self would give the namespace of the main thread,
        // which has not moved.
        fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            *error = std::string("cannot open the new namespace: ") + strerror(errno);
        }
    });
    // After the join, fd and *error can be read without a lock. fd is still -1 if either step
    // failed.
    maker.join();
    return fd;
}

// Starts `argv` in the namespace `side`, its output appended to `log_path`, killed when the test
// program dies. With `input`, its standard input is a pipe whose writing end is stored there
// (closing it ends vde's programs, which stop at the end of their input); else /dev/null.
pid_t start_in(int side, const std::vector<std::string>& argv, const std::string& log_path,
               int* input = nullptr) {
    int feed[2] = {-1, -1};
    // Close-on-exec keeps the writing end out of other child processes. A copy held there would
    // keep the pipe open, and the child would never see the end of its input.
    if (input && pipe2(feed, O_CLOEXEC) != 0) {
        return -1;
    }
    spawn_options options;
    options.network_namespace = side;
    options.standard_input = feed[0];
    pid_t pid = spawn_process(argv, log_path, options);
    // The child has its own copy of the reading end by now. The writing end goes to the caller
    // only if the child started; otherwise it is closed and the caller gets -1.
    if (input) {
        close(feed[0]);
        *input = pid > 0 ? feed[1] : (close(feed[1]), -1);
    }
    return pid;
}

// Runs `argv` in the namespace `side` to its end; true when it exits with 0. What it writes
// goes to `log_path`.
bool run_in(int side, const std::vector<std::string>& argv, const std::string& log_path) {
    pid_t pid = start_in(side, argv, log_path);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

void close_fd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

bool exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// With WNOHANG, waitpid returns 0 only for a child that has not ended yet. An ended child is
// collected by this call, and an invalid pid gives -1; both count as not running.
bool still_running(pid_t pid) {
    int status;
    return waitpid(pid, &status, WNOHANG) == 0;
}

// Waits until `path` exists while `pid` runs.
bool wait_path(const std::string& path, pid_t pid) {
    auto deadline = clock::now() + 5s;
    // A program that dies at once ends the wait early, so the caller can report its log without
    // sitting out the 5 seconds.
    while (clock::now() < deadline && still_running(pid)) {
        if (exists(path)) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Reads from wirefilter's management connection up to its prompt.
bool read_to_prompt(int control, std::string* reply) {
    reply->clear();
    auto deadline = clock::now() + 3s;
    // A stream socket may deliver a reply in pieces, even with the prompt split between two of
    // them, so the test looks at all the text gathered so far. The 3 seconds cover the whole
    // reply, not each piece.
    while (!reply->ends_with(filter_prompt)) {
        auto left = std::chrono::duration_cast<duration>(deadline - clock::now()).count();
        pollfd fd{control, POLLIN, 0};
        if (left <= 0 || poll(&fd, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        char chunk[1024];
        ssize_t n = recv(control, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        reply->append(chunk, static_cast<size_t>(n));
    }
    return true;
}

// Gives wirefilter one command; true when it answers with success. The reply goes to `reply`.
bool filter_command(impaired_link& link, const std::string& command, std::string* reply) {
    // The lock covers both the sending and the reading of the answer. The thread of
    // scheduled_outages and the test use the same connection, and without it one could read the
    // reply to the other's command.
    std::lock_guard<std::mutex> guard(link.control_lock);
    return link.control >= 0 && send_all(link.control, command + "\n") &&
           read_to_prompt(link.control, reply) && reply->find("1000 Success") != std::string::npos;
}

std::string number(double value) {
    std::ostringstream out;
    // Stream output drops trailing zeros: 2.5 becomes "2.5" and 440 becomes "440", where
    // std::to_string would write "440.000000". It keeps six significant digits.
    out << value;
    return out.str();
}

std::vector<std::string> profile_commands(const link_profile& profile) {
    return {"delay " + std::to_string(profile.delay_ms) + "+" + std::to_string(profile.jitter_ms),
            "loss " + number(profile.loss_percent),
            "bandwidth " + std::to_string(profile.bytes_per_second),
            "chanbufsize " + std::to_string(profile.queue_bytes)};
}

// Sends the commands one by one and stops at the first refusal. Those already accepted stay in
// force then, while link.profile keeps its former value.
bool apply_profile(impaired_link& link, const link_profile& profile, std::string* error) {
    for (const std::string& command : profile_commands(profile)) {
        std::string reply;
        if (!filter_command(link, command, &reply)) {
            *error = "wirefilter refused \"" + command + "\": " + reply;
            return false;
        }
    }
    // Recorded only once every command has been accepted; scheduled_outages reads its loss figure
    // from here to know what to go back to after an outage.
    link.profile = profile;
    return true;
}

// The addresses, fixed hardware addresses and neighbours (no ARP crosses the link, so that an
// outage delays nothing but the packets in it), and on the servers' side a translation that
// takes a connection to the server address on to the loopback address, where the suite's
// servers listen.
bool configure_sides(impaired_link& link, std::string* error) {
    std::string log = link.dir.file("setup.log");
    struct step {
        int side;
        std::vector<std::string> argv;
    };
    std::string nat = std::string("table ip across_link {\n"
                                  "  chain prerouting {\n"
                                  "    type nat hook prerouting priority dstnat;\n"
                                  "    iifname \"") +
                      server_tap + "\" ip daddr " + server_ip + " dnat to 127.0.0.1\n  }\n}\n";
    std::string nat_file = link.dir.file("nat.nft");
    write_file(nat_file, nat);
    // The order matters: a tap gets its hardware address before it is brought up, and a new
    // namespace starts with even its loopback interface down. route_localnet is needed because the
    // kernel otherwise drops packets that come in from another interface for a 127.x address,
    // which is what the translation produces.
    const step steps[] = {
        {link.server_side, {"ip", "link", "set", "lo", "up"}},
        {link.player_side, {"ip", "link", "set", "lo", "up"}},
        {link.server_side, {"ip", "link", "set", server_tap, "address", server_mac}},
        {link.player_side, {"ip", "link", "set", player_tap, "address", player_mac}},
        {link.server_side,
         {"ip", "addr", "add", std::string(server_ip) + "/24", "dev", server_tap}},
        {link.player_side,
         {"ip", "addr", "add", std::string(player_ip) + "/24", "dev", player_tap}},
        {link.server_side, {"ip", "link", "set", server_tap, "up"}},
        {link.player_side, {"ip", "link", "set", player_tap, "up"}},
        {link.server_side,
         {"ip", "neigh", "replace", player_ip, "lladdr", player_mac, "dev", server_tap, "nud",
          "permanent"}},
        {link.player_side,
         {"ip", "neigh", "replace", server_ip, "lladdr", server_mac, "dev", player_tap, "nud",
          "permanent"}},
        {link.server_side,
         {"sysctl", "-q", "-w", "net.ipv4.conf.all.route_localnet=1",
          std::string("net.ipv4.conf.") + server_tap + ".route_localnet=1"}},
        {link.server_side, {"nft", "-f", nat_file}},
    };
    // Each command runs to its end before the next one starts. All of them append to one log, so
    // the error text also shows the output of the earlier steps.
    for (const step& s : steps) {
        if (!run_in(s.side, s.argv, log)) {
            std::string line;
            for (const std::string& a : s.argv) {
                line += (line.empty() ? "" : " ") + a;
            }
            *error = "\"" + line + "\" failed:\n" + read_file(log);
            return false;
        }
    }
    return true;
}

bool build_link(impaired_link& link, const link_profile& profile, std::string* error) {
    // Opened before anything moves, so that remove_impaired_link can bring the calling thread
    // back.
    link.home_side = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    link.server_side = new_namespace(error);
    if (link.server_side < 0) {
        return false;
    }
    link.player_side = new_namespace(error);
    if (link.player_side < 0) {
        return false;
    }
    std::string switch_dir = link.dir.file("switch");
    std::string management = link.dir.file("filter.mgmt");
    // The switch creates the servers' tap itself, so it has to run inside that namespace for srv0
    // to appear there. The same goes for wirefilter and lis0 below.
    link.switch_pid = start_in(link.server_side,
                               {"vde_switch", "--hub", "--tap", server_tap, "--sock", switch_dir},
                               link.dir.file("switch.log"), &link.switch_input);
    // wirefilter connects to the switch's ctl socket when it starts, so that socket must exist
    // first.
    if (link.switch_pid <= 0 || !wait_path(switch_dir + "/ctl", link.switch_pid)) {
        *error = "vde_switch did not start:\n" + read_file(link.dir.file("switch.log"));
        return false;
    }
    // The filter joins the two sides: one end plugs into the switch through its socket directory,
    // the other is the player's tap. Unix sockets with a path in the file system can be reached
    // from another network namespace, so this works although the two programs run in different
    // ones.
    link.filter_pid =
        start_in(link.player_side,
                 {"wirefilter", "-v", switch_dir + ":tap://" + player_tap, "-M", management},
                 link.dir.file("filter.log"), &link.filter_input);
    if (link.filter_pid <= 0 || !wait_path(management, link.filter_pid)) {
        *error = "wirefilter did not start:\n" + read_file(link.dir.file("filter.log"));
        return false;
    }
    link.control = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", management.c_str());
    std::string banner;
    // wirefilter sends a banner and a prompt on connecting. They have to be read here, or the
    // first command would take them for its own reply.
    if (connect(link.control, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        !read_to_prompt(link.control, &banner)) {
        *error = "wirefilter's management socket does not answer";
        return false;
    }
    // Both taps exist only now that the two programs run, so the addresses cannot be set any
    // earlier.
    if (!configure_sides(link, error) || !apply_profile(link, profile, error)) {
        return false;
    }
    link.server_address = server_ip;
    // Moves the calling thread alone. Servers that it starts from here on inherit the servers'
    // side, while threads that already exist stay where they were.
    if (setns(link.server_side, CLONE_NEWNET) != 0) {
        *error = std::string("cannot move to the servers' side: ") + strerror(errno);
        return false;
    }
    return true;
}

} // namespace

impaired_link::~impaired_link() {
    remove_impaired_link(*this);
}

bool make_impaired_link(impaired_link& link, const link_profile& profile) {
    std::string error;
    if (!make_impaired_link(link, profile, &error)) {
        ADD_FAILURE() << error;
        return false;
    }
    return true;
}

// build_link may stop at any step and leave a link half made; the removal takes down whatever
// exists by then.
bool make_impaired_link(impaired_link& link, const link_profile& profile, std::string* error) {
    if (build_link(link, profile, error)) {
        return true;
    }
    remove_impaired_link(link);
    return false;
}

// Call it on the thread that made the link, since setns moves only its caller. Descriptors are set
// to -1 once closed, so the destructor may run it again after an explicit removal.
void remove_impaired_link(impaired_link& link) {
    if (link.home_side >= 0) {
        setns(link.home_side, CLONE_NEWNET);
    }
    close_fd(link.control);
    // Their input closed, vde's programs end by themselves; the signal makes sure.
    close_fd(link.filter_input);
    close_fd(link.switch_input);
    stop_process(link.filter_pid);
    stop_process(link.switch_pid);
    // A namespace lasts as long as a process or a descriptor refers to it, so these are closed
    // after the programs have been stopped.
    close_fd(link.player_side);
    close_fd(link.server_side);
    close_fd(link.home_side);
    link.server_address.clear();
}

impaired_link* shared_link(const link_profile& profile) {
    static program_shared<impaired_link> shared;
    // Read before the call below. On the first call the new link already has the profile, and only
    // later calls need set_link_profile to replace what an earlier test left.
    bool made_now = !shared.tried;
    // Its destructor removes it: nothing to stop.
    impaired_link* link =
        shared_for_program<impaired_link>(shared, "impaired link", [&](impaired_link& made) {
            return make_impaired_link(made, profile);
        });
    if (!link) {
        return nullptr;
    }
    return made_now || set_link_profile(*link, profile) ? link : nullptr;
}

bool set_link_profile(impaired_link& link, const link_profile& profile) {
    std::string error;
    if (!apply_profile(link, profile, &error)) {
        ADD_FAILURE() << error;
        return false;
    }
    return true;
}

std::string across_link(const impaired_link& link, const std::string& url) {
    std::string out = url;
    size_t at = out.find("127.0.0.1");
    if (at != std::string::npos) {
        out.replace(at, strlen("127.0.0.1"), link.server_address);
    }
    return out;
}

run_options player_across_link(const impaired_link& link, const std::string& address) {
    run_options options = on_terminal(address);
    // nsenter does not inherit the descriptor, which is close-on-exec, so it opens the namespace
    // through this process's entry in /proc. The link must therefore still be up when the player
    // starts.
    options.launcher = {"nsenter", "--net=/proc/" + std::to_string(getpid()) + "/fd/" +
                                       std::to_string(link.player_side)};
    return options;
}

scheduled_outages::scheduled_outages(impaired_link& link_, std::vector<link_outage> plan_)
    : link(link_), plan(std::move(plan_)) {
    // Takes the outages in the order of the plan, which should be sorted by time: one whose moment
    // has passed begins as soon as its turn comes. The link must outlive this object, as the
    // thread uses it by reference.
    worker = std::thread([this] {
        std::string reply;
        // Taken once, when the thread starts. A profile set later does not change the loss that an
        // outage ends with.
        std::string back = "loss " + number(link.profile.loss_percent);
        for (const link_outage& outage : plan) {
            while (!cancel && clock::now() < outage.at) {
                std::this_thread::sleep_for(1ms);
            }
            if (cancel) {
                break;
            }
            // wirefilter's left side is the switch, the servers'; its right side the player's.
            filter_command(link, outage.way == outage_way::both ? "loss 100" : "loss RL100",
                           &reply);
            // Counted from the planned start, not from when the command was answered, so a slow
            // reply does not push the end back.
            auto end = outage.at + outage.length;
            while (!cancel && clock::now() < end) {
                std::this_thread::sleep_for(1ms);
            }
            // Runs after a cancelled wait too, so destroying the object in the middle of an outage
            // does not leave the link dead.
            filter_command(link, back, &reply);
        }
    });
}

scheduled_outages::~scheduled_outages() {
    cancel = true;
    worker.join();
}

namespace {

// The two kinds of hole in a tone on one channel: runs of exact zeros of 3 frames or more, and
// quiet stretches (within +-16) longer than 10 ms.
std::vector<quiet_run> zero_runs(const std::vector<int16_t>& audio, int channel, size_t from,
                                 size_t frames) {
    // The minimum of 3 lets a sine pass through exact zero for a sample or two without being
    // reported.
    return quiet_runs(audio, channel, from, frames, 0, 3);
}
std::vector<quiet_run> quiet_stretches(const std::vector<int16_t>& audio, int channel, size_t from,
                                       size_t frames) {
    // At 44100 frames a second this is 441 + 1 = 442 frames, the shortest run that is longer than
    // 10 ms.
    return quiet_runs(audio, channel, from, frames, 16, output_rate / 100 + 1);
}

} // namespace

// An empty result means no hole in either channel. Positions count from `from`, not from the start
// of the audio. A long run of zeros is also a quiet stretch, so it is listed twice.
std::string tone_holes(const std::vector<int16_t>& audio, size_t from, size_t frames) {
    std::string found;
    // Rounds down: 4410 frames give "100 ms" at 44100 frames a second, and 3 frames give "0 ms".
    auto ms = [](size_t frames) { return std::to_string(frames * 1000 / output_rate) + " ms"; };
    for (int channel : {0, 1}) {
        std::string side = channel == 0 ? " (left)\n" : " (right)\n";
        for (const quiet_run& run : zero_runs(audio, channel, from, frames)) {
            found += ms(run.frames) + " of zeros at " + ms(run.start - from) + side;
        }
        for (const quiet_run& run : quiet_stretches(audio, channel, from, frames)) {
            found += ms(run.frames) + " quiet at " + ms(run.start - from) + side;
        }
    }
    return found;
}

// Gathers the holes of both kinds and both channels and joins those that overlap or touch, so that
// one gap in the sound counts once. Unlike in tone_holes, the starts stay positions in the whole
// audio.
std::vector<quiet_run> tone_hole_spans(const std::vector<int16_t>& audio, size_t from,
                                       size_t frames) {
    std::vector<quiet_run> runs;
    for (int channel : {0, 1}) {
        for (auto find : {zero_runs, quiet_stretches}) {
            std::vector<quiet_run> found = find(audio, channel, from, frames);
            runs.insert(runs.end(), found.begin(), found.end());
        }
    }
    // The merge below compares each run with the last span only, which is enough only when the
    // runs come in order of their start.
    std::sort(runs.begin(), runs.end(),
              [](const quiet_run& a, const quiet_run& b) { return a.start < b.start; });
    std::vector<quiet_run> spans;
    for (const quiet_run& run : runs) {
        if (!spans.empty() && run.start <= spans.back().start + spans.back().frames) {
            // The maximum matters when a run lies wholly inside the span. For example, a span of
            // 50 frames at 100 and a run of 100 frames at 120 end at 150 and 220, so the span
            // grows to 120 frames; a run of 10 frames at 120 would leave it at 50.
            size_t end = std::max(spans.back().start + spans.back().frames, run.start + run.frames);
            spans.back().frames = end - spans.back().start;
        } else {
            spans.push_back(run);
        }
    }
    return spans;
}

live_hls::~live_hls() {
    stop_process(pid);
}

namespace {

pid_t spawn_segmenter(const live_hls& stream) {
    // -re makes ffmpeg produce the tone in real time, so a 2-second segment appears about every 2
    // seconds and the list of 6 covers some 12 seconds. temp_file writes under a temporary name
    // and renames, so a reader does not meet half a segment. append_list and discont_start matter
    // after a restart: the new process carries on the existing list and marks the break in it.
    return spawn_process({"ffmpeg",
                          "-nostdin",
                          "-hide_banner",
                          "-loglevel",
                          "error",
                          "-re",
                          "-f",
                          "lavfi",
                          "-i",
                          "sine=frequency=" + number(stream.hertz) + ":sample_rate=44100",
                          "-ac",
                          "2",
                          "-c:a",
                          "aac",
                          "-b:a",
                          "128k",
                          "-f",
                          "hls",
                          "-hls_time",
                          "2",
                          "-hls_list_size",
                          "6",
                          "-hls_flags",
                          "delete_segments+temp_file+append_list+discont_start",
                          "-hls_segment_filename",
                          stream.dir.file("part%d.ts"),
                          stream.list()},
                         stream.dir.file("ffmpeg.log"));
}

} // namespace

// SIGKILL leaves ffmpeg no chance to close the list with an end mark, so to a player the stream
// still looks live but stops growing. A segmenter must be running: kill takes the -1 left here
// afterwards to mean every process it may signal.
void kill_segmenter(live_hls& stream) {
    kill(stream.pid, SIGKILL);
    waitpid(stream.pid, nullptr, 0);
    stream.pid = -1;
}

// Returns without waiting. The list from before the kill is still in the directory, so wait_listed
// counts its entries as well.
void restart_segmenter(live_hls& stream) {
    stream.pid = spawn_segmenter(stream);
}

// Counts the #EXTINF tags, one for each segment. The list keeps at most 6 segments, so `segments`
// should not be larger than that. The wait also ends when ffmpeg does.
bool wait_listed(const live_hls& stream, int segments, duration timeout) {
    auto deadline = clock::now() + timeout;
    while (clock::now() < deadline && still_running(stream.pid)) {
        // The file does not exist until the first segment is complete; until then it counts as an
        // empty list.
        std::string list = exists(stream.list()) ? read_file(stream.list()) : "";
        int listed = 0;
        for (size_t at = list.find("#EXTINF"); at != std::string::npos;
             at = list.find("#EXTINF", at + 1)) {
            listed++;
        }
        if (listed >= segments) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

bool start_live_hls(live_hls& stream, double hertz, int segments) {
    stream.hertz = hertz;
    stream.pid = spawn_segmenter(stream);
    // Segments come in real time, 2 seconds each, with 10 seconds to spare: 3 segments may take up
    // to 16 seconds.
    if (wait_listed(stream, segments, std::chrono::seconds(2 * segments + 10))) {
        return true;
    }
    ADD_FAILURE() << "the live HLS list never held " << segments << " segments:\n"
                  << read_file(stream.dir.file("ffmpeg.log"));
    return false;
}

} // namespace e2e
