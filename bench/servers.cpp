// Fixtures and the shared loopback servers.
#include "servers.h"

#include "process_figures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace compare {

// Prepares what the measures play from: media files encoded on demand and loopback servers started
// at the first request. The bench object owns each server, so later calls return a pointer to the
// same running instance. A server that cannot start ends the program, whereas a failed encoding is
// reported and the path is returned all the same.
std::string fixture(const bench& b, const std::string& name, int seconds, const std::string& codec,
                    bool pure_tone) {
    std::string path = b.work.file(name);
    // A readable file of this name is reused without a look at its length or codec, so different
    // settings need a different name.
    if (access(path.c_str(), R_OK) == 0) {
        return path;
    }
    std::string s = std::to_string(seconds);
    // The bar separates the left and right expressions of aevalsrc. normalize=0 keeps amix from
    // scaling down the tones and the noise when it adds them.
    std::string graph =
        pure_tone ? "aevalsrc=0.35*sin(2*PI*440*t)|0.35*sin(2*PI*554*t):s=44100:d=" + s
                  : "aevalsrc=0.35*sin(2*PI*440*t)+0.1*sin(2*PI*1250*t)|0.35*sin(2*PI*554*t)+0.1*"
                    "sin(2*PI*3020*t):s=44100:d=" +
                        s + "[t];anoisesrc=d=" + s +
                        ":c=pink:r=44100:a=0.04,aformat=channel_layouts=stereo[n];[t][n]amix="
                        "inputs=2:normalize=0";
    std::string error;
    if (!make_media("-filter_complex '" + graph + "' -ac 2 -ar 44100 " + codec, path, &error)) {
        say(error);
    }
    return path;
}

icecast_server* icecast(bench& b) {
    if (b.icecast) {
        return b.icecast.get();
    }
    b.icecast = std::make_unique<icecast_server>();
    icecast_server& server = *b.icecast;
    std::string error;
    if (!start_icecast(server, &error)) {
        say(error);
        exit(1);
    }
    for (const shared_mount& m : shared_mounts()) {
        start_tone_source(server, m.path, m.codec, m.hertz);
    }
    start_tone_source(server, spare_no_burst_mount, stream_codec::mp3, 440);
    for (const shared_mount& m : shared_mounts()) {
        wait_mount(server, m.path);
    }
    // Let the default burst (64 KiB, 4 s at 128 kbit/s) fill before anyone listens.
    std::this_thread::sleep_for(6s);
    return &server;
}

std::optional<double> first_audio_byte(int port, const std::string& mount, double timeout) {
    // The clock starts before the connect, so the result includes connecting and sending the
    // request.
    auto start = steady::now();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        !send_all(fd, "GET " + mount +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nIcy-MetaData: 1\r\n"
                          "Connection: close\r\n\r\n")) {
        close(fd);
        return std::nullopt;
    }
    std::string received;
    std::optional<double> audio;
    while (!audio) {
        double left = timeout - seconds_since(start);
        pollfd ready{fd, POLLIN, 0};
        char piece[4096];
        // The added 1 rounds up: with 0.4 ms left the cast gives 0, and poll would give up at once
        // instead of waiting 1 ms. Timeout, end of stream and error all end the loop through got
        // <= 0.
        ssize_t got = left > 0 && poll(&ready, 1, static_cast<int>(left * 1000) + 1) > 0
                          ? read(fd, piece, sizeof piece)
                          : 0;
        if (got <= 0) {
            break;
        }
        received.append(piece, static_cast<size_t>(got));
        size_t end = received.find("\r\n\r\n");
        // The head may come in pieces, so the search covers everything received so far. In
        // "HTTP/1.0 200 OK" the match is at 8, before the head's end; without a match, find
        // returns npos, which is greater than any end.
        if (end != std::string::npos && received.find(" 200") > end) {
            break; // a missing mount answers 404 and a page
        }
        // The blank line itself is four bytes. With end at 200, 204 bytes are just the head and
        // the loop reads on; byte 205 is the first of the audio.
        if (end != std::string::npos && received.size() > end + 4) {
            audio = seconds_since(start);
        }
    }
    close(fd);
    return audio;
}

output pulse_output(const sound_server& server, int fragment_ms) {
    return {server.client_env(), true, fragment_ms};
}

sound_server* pulse_server(bench& b) {
    if (b.pulse) {
        return b.pulse.get();
    }
    b.pulse = std::make_unique<sound_server>();
    sound_server& server = *b.pulse;
    server.user = b.user;
    std::string error;
    if (!start_sound_server(server, &error)) {
        say(error);
        exit(1);
    }
    // Comes after the start, because the process and its threads must exist before their priority
    // can be raised.
    raise_priority({server.pid});
    return &server;
}

pipewire_server* pipewire(bench& b) {
    if (b.pipewire) {
        return b.pipewire.get();
    }
    b.pipewire = std::make_unique<pipewire_server>();
    pipewire_server& server = *b.pipewire;
    server.user = b.user;
    std::string error;
    if (!start_pipewire_server(server, true, &error)) {
        say(error);
        exit(1);
    }
    raise_priority({server.daemon, server.session_manager, server.pulse});
    return &server;
}

// The pointers stay set, so icecast, pulse_server and pipewire would still hand out the stopped
// servers afterwards. Call this after the last measure.
void stop_servers(bench& b) {
    if (b.icecast) {
        stop_icecast(*b.icecast);
    }
    if (b.pulse) {
        stop_sound_server(*b.pulse);
    }
    if (b.pipewire) {
        stop_pipewire_server(*b.pipewire);
    }
}

} // namespace compare
