// A real Icecast server for the end-to-end tests, its source clients, and live-player helpers.
#include "icecast.h"

#include "program_shared.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {

namespace {

using clock = std::chrono::steady_clock;

// These passwords go into the configuration that `icecast_config` writes and into the requests of
// the clients below, so both sides agree by sharing the constants.
constexpr const char* source_password = "e2e-source";
constexpr const char* admin_password = "e2e-admin";

// A true result also reaps the child, so it comes only once: a later call for the same pid gets an
// error from waitpid and returns false. Callers must act on the first true.
bool exited(pid_t pid) {
    int status;
    return waitpid(pid, &status, WNOHANG) == pid;
}

// The caller owns the returned descriptor and must close it; -1 means nothing accepted the
// connection.
int connect_loopback(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Reads from `s` until the response head is complete, the peer closes, or `timeout` passes.
std::string read_head(int s, duration timeout) {
    std::string head;
    auto deadline = clock::now() + timeout;
    while (head.find("\r\n\r\n") == std::string::npos) {
        // The time left is worked out anew each round, so a peer that sends its head in small
        // pieces cannot stretch the total wait past `timeout`.
        auto left = std::chrono::duration_cast<duration>(deadline - clock::now()).count();
        pollfd fd{s, POLLIN, 0};
        if (left <= 0 || poll(&fd, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        char chunk[1024];
        ssize_t n = recv(s, chunk, sizeof chunk, 0);
        if (n <= 0) {
            break;
        }
        head.append(chunk, static_cast<size_t>(n));
    }
    // Only the status line is returned; other headers, and any body bytes that came in the same
    // read, are dropped. After a timeout or an early close this is whatever part of the line
    // arrived, possibly "".
    return head.substr(0, head.find("\r\n"));
}

// Packs three bytes into 24 bits and writes them as four 6-bit digits, with "=" for digits that no
// input byte reaches. "Ma" is 0x4D61, padded to 0x4D6100, which splits into 19, 22, 4 and 0 and
// comes out as "TWE=".
std::string base64(std::string_view text) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < text.size(); i += 3) {
        // The cast to uint8_t matters where char is signed: a byte above 127 would otherwise be
        // sign-extended and overwrite the upper bits of the group.
        uint32_t group = static_cast<uint8_t>(text[i]) << 16;
        if (i + 1 < text.size()) {
            group |= static_cast<uint8_t>(text[i + 1]) << 8;
        }
        if (i + 2 < text.size()) {
            group |= static_cast<uint8_t>(text[i + 2]);
        }
        out += digits[(group >> 18) & 63];
        out += digits[(group >> 12) & 63];
        out += i + 1 < text.size() ? digits[(group >> 6) & 63] : '=';
        out += i + 2 < text.size() ? digits[group & 63] : '=';
    }
    return out;
}

// Builds the configuration from the ports, folder and certificate path in `server`, so these must
// be set before the call. The log folder is the server's own, where `icecast_server::log` looks
// for error.log.
std::string icecast_config(const icecast_server& server) {
    std::string tls_socket, tls_file;
    // An empty certificate path leaves out both the TLS socket and the certificate entry, and the
    // server then speaks plain HTTP only.
    if (!server.tls_certificate.empty()) {
        tls_socket = "  <listen-socket><port>" + std::to_string(server.tls_port) +
                     "</port><bind-address>127.0.0.1</bind-address><ssl>1</ssl></listen-socket>\n";
        tls_file = "    <ssl-certificate>" + server.tls_certificate + "</ssl-certificate>\n";
    }
    std::string mounts;
    // These mounts override the general burst of 65536 bytes, which at 128 kbit/s is about 4
    // seconds of audio sent at once to a new listener. With 0 a listener starts at the live edge.
    for (const char* mount : {no_burst_mount, spare_no_burst_mount}) {
        mounts += "  <mount type=\"normal\"><mount-name>" + std::string(mount) +
                  "</mount-name><burst-size>0</burst-size></mount>\n";
    }
    return "<icecast>\n"
           "  <location>loopback</location><admin>root@localhost</admin>\n"
           "  <limits><clients>100</clients><sources>16</sources>\n"
           "    <queue-size>524288</queue-size><client-timeout>30</client-timeout>\n"
           "    <header-timeout>15</header-timeout><source-timeout>10</source-timeout>\n"
           "    <burst-on-connect>1</burst-on-connect><burst-size>65536</burst-size></limits>\n"
           "  <authentication><source-password>" +
           std::string(source_password) +
           "</source-password>\n"
           "    <admin-user>admin</admin-user><admin-password>" +
           std::string(admin_password) +
           "</admin-password>\n"
           "  </authentication>\n"
           "  <hostname>127.0.0.1</hostname>\n"
           "  <listen-socket><port>" +
           std::to_string(server.port) +
           "</port><bind-address>127.0.0.1</bind-address></listen-socket>\n" + tls_socket + mounts +
           "  <fileserve>1</fileserve>\n"
           "  <paths><basedir>" +
           server.dir.path + "</basedir><logdir>" + server.dir.path + "</logdir>\n" + tls_file +
           "    <webroot>/usr/share/icecast2/web</webroot>"
           "<adminroot>/usr/share/icecast2/admin</adminroot></paths>\n"
           "  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog>\n"
           "    <loglevel>3</loglevel></logging>\n"
           "  <security><chroot>0</chroot></security>\n"
           "</icecast>\n";
}

// Runs as the body of the worker thread. `mount` and `file` are taken by value because the
// caller's strings may be gone while it runs; `source` is a pointer and must outlive the thread.
// Results are reported only through its fields.
void run_put_source(put_source* source, int port, std::string mount, std::string file) {
    std::vector<timed_piece> pages = ogg_pages(file);
    if (pages.empty()) {
        source->error = "no Ogg pages in the file";
        return;
    }
    int s = connect_loopback(port);
    if (s < 0) {
        source->error = "cannot connect to the server";
        return;
    }
    // The head declares no body length: the pages follow it raw, and the stream lasts as long as
    // the connection.
    std::string head = "PUT " + mount + " HTTP/1.1\r\n" +
                       "Host: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                       "Authorization: Basic " + base64(std::string("source:") + source_password) +
                       "\r\n" + "Content-Type: application/ogg\r\n" + "Ice-Public: 0\r\n" +
                       "Ice-Name: chained test stream\r\n\r\n";
    // If the head cannot be sent the status stays empty, and the check below reports it like a
    // refusal, with nothing between the quotes.
    std::string status = send_all(s, head) ? read_head(s, 5s) : "";
    if (status.find(" 200") == std::string::npos) {
        source->error = "the server answered the PUT with \"" + status + "\"";
        close(s);
        return;
    }
    source->accepted = true;
    // A page is due when its last sample is, so a page sent on time arrives just as the one
    // before it has played out; like an encoder with a little buffer, send a second ahead so
    // that the listener does not run dry between pages on a loaded machine.
    constexpr double send_ahead_seconds = 1.0;
    // Due times are all counted from this one moment, taken after the server accepted the source,
    // so delays in sending single pages do not add up.
    auto start = clock::now();
    for (const timed_piece& page : pages) {
        // A page marked 2.5 s is due 1.5 s after the start; pages marked up to 1.0 s are clamped
        // to 0 and go out at once.
        double due_seconds = std::max(0.0, page.at_seconds - send_ahead_seconds);
        auto due = start + std::chrono::duration_cast<clock::duration>(
                               std::chrono::duration<double>(due_seconds));
        // Sleeps in 5 ms steps rather than until `due`, so that a stop request is noticed even
        // when the next page is far off.
        while (!source->stop && clock::now() < due) {
            std::this_thread::sleep_for(5ms);
        }
        if (source->stop) {
            break;
        }
        if (!send_all(s, std::string_view(file).substr(page.offset, page.size))) {
            source->error = "the server closed the source connection";
            break;
        }
    }
    // Also reached after a failed send or an early stop, so `finished` alone does not mean that
    // every page went out; `error` tells a failed send apart.
    source->finished = true;
    // The connection stays open after the last page, because closing it would end the source and
    // take the mount away from its listeners. Only `stop` lets the thread go on to close it.
    while (!source->stop) {
        std::this_thread::sleep_for(10ms);
    }
    close(s);
}

} // namespace

// On a mount the answer is an endless stream, but only its head is waited for and the close drops
// the rest. Every failure gives "", which the callers' checks for a status treat as no answer yet.
std::string status_line(int port, const std::string& path) {
    int s = connect_loopback(port);
    if (s < 0) {
        return "";
    }
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    std::string line = send_all(s, request) ? read_head(s, 2s) : "";
    close(s);
    return line;
}

// Each mount carries a tone of its own, so the frequency heard tells a test which mount is
// playing.
const std::vector<shared_mount>& shared_mounts() {
    static const std::vector<shared_mount> mounts = {
        {mp3_mount, stream_codec::mp3, 440},
        {ogg_mount, stream_codec::ogg_vorbis, 550},
        {aac_mount, stream_codec::aac_adts, 660},
        {no_burst_mount, stream_codec::mp3, 770},
    };
    return mounts;
}

std::string icecast_server::url(const std::string& mount) const {
    return "http://127.0.0.1:" + std::to_string(port) + mount;
}

std::string icecast_server::https_url(const std::string& mount) const {
    return "https://127.0.0.1:" + std::to_string(tls_port) + mount;
}

// Call this before `start_icecast`, which reads `tls_certificate` to choose a TLS port and write
// the configuration. The copy is made readable to everyone because the server may run as another
// user than the tests.
void use_tls_certificate(icecast_server& server, const std::string& server_file) {
    server.tls_certificate = server.dir.file("tls.pem");
    write_file(server.tls_certificate, read_file(server_file));
    chmod(server.tls_certificate.c_str(), 0644);
}

std::string icecast_server::log() const {
    return read_file(dir.file("error.log"));
}

// Wraps the overload below for use inside a test, turning its error text into a test failure.
bool start_icecast(icecast_server& server) {
    std::string error;
    if (!start_icecast(server, &error)) {
        ADD_FAILURE() << error;
        return false;
    }
    return true;
}

bool start_icecast(icecast_server& server, std::string* error) {
    // The server refuses to run as root; its user must reach the folder.
    if (getuid() == 0) {
        if (const passwd* nobody = getpwnam("nobody")) {
            if (chown(server.dir.path.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
                *error = "cannot hand " + server.dir.path + " to nobody";
                return false;
            }
        }
    }
    // Every attempt picks new ports and so rewrites the configuration that holds them. Each waits
    // up to 10 seconds, but moves on as soon as the process has exited.
    for (int attempt = 0; attempt < 3; attempt++) {
        // Another program may take the free port first; a server that cannot bind exits.
        server.port = closed_port();
        server.tls_port = server.tls_certificate.empty() ? 0 : closed_port();
        std::string config = server.dir.file("icecast.xml");
        write_file(config, icecast_config(server));
        chmod(config.c_str(), 0644);
        server.pid =
            spawn_process({"icecast2", "-c", config}, server.dir.file("icecast.out"), true);
        auto deadline = clock::now() + 10s;
        while (clock::now() < deadline && !exited(server.pid)) {
            // Any HTTP status will do, even an error, since it shows that the server is up and
            // answering.
            if (status_line(server.port, "/status-json.xsl").starts_with("HTTP/1.")) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        // Ends a server that runs but never answered, before `pid` is overwritten by the next
        // attempt.
        stop_process(server.pid);
    }
    *error =
        "icecast2 did not answer:\n" + read_file(server.dir.file("icecast.out")) + server.log();
    return false;
}

// Clearing the list keeps a later call from signalling process ids that may by then belong to
// other programs.
void stop_icecast(icecast_server& server) {
    for (pid_t& source : server.sources) {
        stop_process(source);
    }
    server.sources.clear();
    stop_process(server.pid);
}

// Starts from the configuration file already on disk, so ports and URLs stay the same and players
// can reconnect. Source clients are not started again: whoever needs a mount after this must feed
// it anew.
bool restart_icecast(icecast_server& server) {
    stop_process(server.pid);
    std::string config = server.dir.file("icecast.xml");
    server.pid = spawn_process({"icecast2", "-c", config}, server.dir.file("icecast.out"), true);
    // The port may linger for a moment after the old process; the new one exits if it cannot
    // bind, and is started again.
    auto deadline = clock::now() + 15s;
    while (clock::now() < deadline) {
        // `exited` has already reaped the old process here, so `pid` can be replaced directly. The
        // `continue` goes back to the deadline check, which bounds the number of restarts.
        if (exited(server.pid)) {
            std::this_thread::sleep_for(100ms);
            server.pid =
                spawn_process({"icecast2", "-c", config}, server.dir.file("icecast.out"), true);
            continue;
        }
        if (status_line(server.port, "/status-json.xsl").starts_with("HTTP/1.")) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Returns as soon as ffmpeg is started, before the mount exists; use `wait_mount` to know when it
// can be played. With `seconds` at 0 or below the duration is left out and the tone goes on until
// the process is stopped.
pid_t start_tone_source(icecast_server& server, const std::string& mount, stream_codec codec,
                        double hertz, double seconds) {
    std::ostringstream tone;
    tone << "sine=frequency=" << hertz << ":sample_rate=44100";
    if (seconds > 0) {
        tone << ":duration=" << seconds;
    }
    // "-re" makes ffmpeg read the generated tone at its natural speed, as a live source would;
    // without it the encoder would push audio as fast as it could.
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel",
                                     "error",  "-re",      "-f",           "lavfi",
                                     "-i",     tone.str(), "-ac",          "2"};
    switch (codec) {
    case stream_codec::mp3:
        args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", "128k", "-content_type",
                                 "audio/mpeg", "-f", "mp3"});
        break;
    case stream_codec::ogg_vorbis:
        // The page duration is in microseconds, so 250000 puts about a quarter of a second into
        // each Ogg page. Longer pages would reach listeners in larger and rarer lumps.
        args.insert(args.end(), {"-c:a", "libvorbis", "-page_duration", "250000", "-content_type",
                                 "application/ogg", "-f", "ogg"});
        break;
    case stream_codec::aac_adts:
        args.insert(args.end(),
                    {"-c:a", "aac", "-b:a", "128k", "-content_type", "audio/aac", "-f", "adts"});
        break;
    }
    // `mount` follows the port directly, so it must begin with a slash.
    args.push_back("icecast://source:" + std::string(source_password) +
                   "@127.0.0.1:" + std::to_string(server.port) + mount);
    // Uses the part after the last slash: a mount "/tone.mp3" logs to "sourcetone.mp3.log". Two
    // sources for the same mount share that name.
    std::string log = server.dir.file("source" + mount.substr(mount.rfind('/') + 1) + ".log");
    pid_t pid = spawn_process(args, log);
    // Registered here so that `stop_icecast` ends the source together with the server.
    server.sources.push_back(pid);
    return pid;
}

std::string update_song(const icecast_server& server, const std::string& mount,
                        std::string_view song) {
    std::string query;
    for (char c : song) {
        // isalnum is undefined for negative values, and the shift below needs the plain byte, so
        // the character is made unsigned first.
        auto byte = static_cast<unsigned char>(c);
        if (isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
            query += c;
        } else {
            static const char hex[] = "0123456789ABCDEF";
            // Encodes byte by byte, so a UTF-8 character gives several escapes: "é" is the bytes
            // C3 A9 and becomes "%C3%A9". A space becomes "%20".
            query += {'%', hex[byte >> 4], hex[byte & 15]};
        }
    }
    int s = connect_loopback(server.port);
    if (s < 0) {
        return "";
    }
    std::string request = "GET /admin/metadata?mount=" + mount + "&mode=updinfo&song=" + query +
                          " HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                          base64(std::string("admin:") + admin_password) + "\r\n\r\n";
    std::string line = send_all(s, request) ? read_head(s, 5s) : "";
    close(s);
    return line;
}

// Each try is a real but very short listener on the mount, which answers 200 only once a source
// feeds it.
bool wait_mount(const icecast_server& server, const std::string& mount, duration timeout) {
    auto deadline = clock::now() + timeout;
    while (clock::now() < deadline) {
        if (status_line(server.port, mount).find(" 200") != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

namespace {

// The whole answer to an admin GET of `path` (the server closes after it), or "".
std::string admin_answer(const icecast_server& server, const std::string& path) {
    int s = connect_loopback(server.port);
    if (s < 0) {
        return "";
    }
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                          base64(std::string("admin:") + admin_password) + "\r\n\r\n";
    std::string answer;
    if (send_all(s, request)) {
        auto deadline = clock::now() + 2s;
        pollfd fd{s, POLLIN, 0};
        char chunk[4096];
        ssize_t n;
        // Only a closed connection (recv returning 0), a failing poll or the deadline ends the
        // loop. When poll merely times out, the non-blocking recv returns -1 and the loop tries
        // again. At the deadline, what has arrived so far is returned.
        while (clock::now() < deadline && poll(&fd, 1, 100) >= 0 &&
               (n = recv(s, chunk, sizeof chunk, MSG_DONTWAIT)) != 0) {
            if (n > 0) {
                answer.append(chunk, static_cast<size_t>(n));
            }
        }
    }
    close(s);
    return answer;
}

} // namespace

// The time returned is from just before the successful query was sent, so the time the server
// takes to answer is not added to it.
std::optional<clock::time_point> wait_player_listener(const icecast_server& server,
                                                      const std::string& mount, duration timeout) {
    auto deadline = clock::now() + timeout;
    while (clock::now() < deadline) {
        auto asked = clock::now();
        // "Lavf" begins the default user agent of FFmpeg's libavformat. The probes of
        // `status_line` send no User-Agent, so they are not mistaken for a player.
        if (admin_answer(server, "/admin/listclients?mount=" + mount).find("<UserAgent>Lavf") !=
            std::string::npos) {
            return asked;
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

icecast_server* shared_icecast() {
    static program_shared<icecast_server> shared;
    return shared_for_program<icecast_server>(
        shared, "Icecast server",
        [](icecast_server& server) {
            if (!start_icecast(server)) {
                return false;
            }
            // All sources are started before any mount is waited for, so they come up side by side
            // and not one after another.
            for (const shared_mount& mount : shared_mounts()) {
                start_tone_source(server, mount.path, mount.codec, mount.hertz);
            }
            for (const shared_mount& mount : shared_mounts()) {
                if (!wait_mount(server, mount.path)) {
                    ADD_FAILURE() << "mount " << mount.path << " never came up:\n" << server.log();
                    stop_icecast(server);
                    return false;
                }
            }
            server.fed_since = clock::now();
            // A listener that comes right after the source gets no burst; an Ogg source, which
            // sends whole pages, would then leave gaps. Real stations have been on for a while.
            std::this_thread::sleep_for(2s);
            return true;
        },
        stop_icecast);
}

// The worker holds a pointer to this object, and destroying a std::thread that is still joinable
// ends the program, so the join has to happen here.
put_source::~put_source() {
    stop_put_source(*this);
}

// The file is read in the calling thread and handed over as a copy. `source` must stay where it is
// until stopped, and must not have a worker running already, as assigning over a joinable thread
// ends the program.
void start_put_source(put_source& source, const icecast_server& server, const std::string& mount,
                      const std::string& path) {
    source.worker = std::thread(run_put_source, &source, server.port, mount, read_file(path));
}

void stop_put_source(put_source& source) {
    source.stop = true;
    if (source.worker.joinable()) {
        source.worker.join();
    }
}

// Reads only what was added to the player's audio file since the last round and looks for the
// first sample louder than `threshold`. The result is when that piece had been read, not the
// sample's place in it, so it is only as fine as the polling.
std::optional<std::chrono::duration<double>> time_to_sound(player& p, clock::time_point started,
                                                           duration timeout, int threshold) {
    auto deadline = clock::now() + timeout;
    size_t offset = 0;
    while (clock::now() < deadline) {
        std::ifstream file(p.audio_path, std::ios::binary);
        file.seekg(static_cast<std::streamoff>(offset));
        std::string chunk((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        auto seen = clock::now();
        // Keeps whole frames of two 16-bit samples: of 4099 bytes read, 4096 are used. `offset`
        // grows by the trimmed size, so the 3 left over are read again next round, when the frame
        // may be complete.
        chunk.resize(chunk.size() / 4 * 4);
        for (size_t at = 0; at < chunk.size(); at += 2) {
            int16_t value;
            memcpy(&value, chunk.data() + at, 2);
            if (std::abs(value) > threshold) {
                return seen - started;
            }
        }
        offset += chunk.size();
        p.pump(2ms);
    }
    return std::nullopt;
}

void print_time_to_sound(const std::string& name,
                         const std::optional<std::chrono::duration<double>>& time) {
    if (time) {
        printf("[ time to sound ] %-48s %.3f s\n", name.c_str(), time->count());
    } else {
        printf("[ time to sound ] %-48s none\n", name.c_str());
    }
}

// Works back from the recording to when the tone began: the audio recorded after the tone's first
// frame tells how long before the read it started. This relies on the player writing its output in
// real time.
std::optional<double> seconds_until_tone(player& p, double hertz, size_t from,
                                         clock::time_point since, duration timeout) {
    auto deadline = clock::now() + timeout;
    while (clock::now() < deadline) {
        auto read_at = clock::now();
        std::vector<int16_t> audio = p.samples();
        size_t at = find_tone(audio, hertz, from);
        if (at != std::string::npos) {
            // If the read took place 3.0 s after `since` and half a second of frames follows the
            // start of the tone, the result is 3.0 - 0.5 = 2.5 s.
            double before_read = static_cast<double>(frame_count(audio) - at) / output_rate;
            return std::chrono::duration<double>(read_at - since).count() - before_read;
        }
        p.pump(20ms);
    }
    return std::nullopt;
}

} // namespace e2e
