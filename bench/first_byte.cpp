// Measures what a radio server alone costs before any player logic: connects to
// http://127.0.0.1:PORT/MOUNT, sends a GET as a player does, and prints the seconds from the
// connect to the end of the response headers and to the first audio byte after them (-1 when
// there is none, or the answer is not 200).
//
//   first_byte PORT MOUNT [TIMEOUT_S]
//   -> headers_s=0.1500 first_audio_s=0.3300
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fputs("usage: first_byte PORT MOUNT [TIMEOUT_S]\n", stderr);
        return 2;
    }
    double timeout = argc > 3 ? atof(argv[3]) : 10;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    double start = now_seconds();
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        perror("connect");
        return 1;
    }
    std::string request = std::string("GET ") + argv[2] +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: first_byte\r\n"
                          "Accept: */*\r\nIcy-MetaData: 1\r\nConnection: close\r\n\r\n";
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        perror("write");
        return 1;
    }
    std::string received;
    double headers = -1;
    double audio = -1;
    while (audio < 0) {
        double left = timeout - (now_seconds() - start);
        pollfd ready{fd, POLLIN, 0};
        if (left <= 0 || poll(&ready, 1, static_cast<int>(left * 1000) + 1) <= 0) {
            break;
        }
        char piece[4096];
        ssize_t got = read(fd, piece, sizeof piece);
        if (got <= 0) {
            break;
        }
        double seen = now_seconds() - start;
        received.append(piece, static_cast<size_t>(got));
        size_t end = received.find("\r\n\r\n");
        if (end == std::string::npos) {
            continue;
        }
        if (headers < 0) {
            headers = seen;
            // Only a mount that answers 200 sends audio (a missing one answers 404 and a page).
            if (received.compare(0, 12, "HTTP/1.0 200") != 0 &&
                received.compare(0, 12, "HTTP/1.1 200") != 0) {
                break;
            }
        }
        if (received.size() > end + 4) {
            audio = seen;
        }
    }
    close(fd);
    printf("headers_s=%.4f first_audio_s=%.4f\n", headers, audio);
    return 0;
}
