// A live server without a burst for the comparison: serves an MP3 or Ogg file at the real-time
// rate in pieces (MP3) or pages (Ogg), with seeded jitter, through the test suite's own helpers.
//   paced_server PORT_FILE FILE CONTENT_TYPE [PIECE_SECONDS] [JITTER_MS]
// Writes the port it listens on to PORT_FILE and serves until killed.
#include "../tests/e2e/harness.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: paced_server PORT_FILE FILE CONTENT_TYPE [PIECE_S] [JITTER_MS]\n");
        return 2;
    }
    std::string stream = e2e::read_file(argv[2]);
    std::string head = std::string("HTTP/1.0 200 OK\r\nContent-Type: ") + argv[3] + "\r\n\r\n";
    double piece_seconds = argc > 4 ? atof(argv[4]) : 0;
    e2e::duration jitter(argc > 5 ? atoi(argv[5]) : 50);
    std::vector<e2e::timed_piece> pieces =
        piece_seconds > 0 ? e2e::even_pieces(stream.size(), 16000, piece_seconds)
                          : e2e::ogg_pages(stream);
    std::atomic<unsigned> next_seed{15};
    e2e::http_server server([&](const e2e::http_request&, int socket) {
        std::mt19937 generator(next_seed++);
        e2e::send_all(socket, head) &&
            e2e::send_paced(socket, stream, pieces, jitter, generator, server);
    });
    std::ofstream(argv[1]) << server.port << "\n";
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}
