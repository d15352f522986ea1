// Timed pieces of Ogg and constant-rate streams, sent in real time.
#include "paced_source.h"
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>

namespace e2e {

namespace {

using clock = std::chrono::steady_clock;

// Bytes 44 AC 00 00 give 44100. The top byte is widened to unsigned first, since shifting 0x80 or
// more by 24 would not fit an int.
uint32_t little_endian_32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace

// Walks the file from page header to page header and stops at the first incomplete page or missing
// "OggS"; bytes from there on belong to no piece.
std::vector<timed_piece> ogg_pages(const std::string& file) {
    std::vector<timed_piece> pages;
    const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
    double base = 0, last = 0;
    uint32_t rate = 0;
    size_t at = 0;
    while (at + 27 <= file.size() && memcmp(bytes + at, "OggS", 4) == 0) {
        const unsigned char* page = bytes + at;
        size_t segments = page[26], body = 0;
        if (at + 27 + segments > file.size()) {
            break;
        }
        // The body's length is the sum of the segment table: entries 255, 255 and 10 make 520
        // bytes, and a page of 27 + 3 + 520 = 550.
        for (size_t i = 0; i < segments; i++) {
            body += page[27 + i];
        }
        size_t size = 27 + segments + body;
        if (at + size > file.size()) {
            break;
        }
        const unsigned char* content = page + 27 + segments;
        bool begins_stream = page[5] & 0x02;
        if (begins_stream && body >= 16 && memcmp(content, "\x01vorbis", 7) == 0) {
            // Granules restart in each chained stream: after one that ends at 3 s, granule 48000
            // at 48 kHz falls at 4 s.
            base = last;
            rate = little_endian_32(content + 12);
        } else if (begins_stream && body >= 8 && memcmp(content, "OpusHead", 8) == 0) {
            base = last;
            rate = 48000; // Opus granule positions count at 48 kHz whatever the input rate
        }
        uint64_t granule =
            little_endian_32(page + 6) | (static_cast<uint64_t>(little_endian_32(page + 10)) << 32);
        // A granule of all ones means that no packet ends on this page, so it keeps the time of
        // the page before.
        if (granule != ~uint64_t{0} && rate > 0) {
            last = base + static_cast<double>(granule) / rate;
        }
        pages.push_back({at, size, begins_stream ? base : last});
        at += size;
    }
    return pages;
}

std::vector<timed_piece> even_pieces(size_t size, double bytes_per_second, double seconds) {
    std::vector<timed_piece> pieces;
    // The step must come to at least one byte, or the loop would not advance.
    size_t step = static_cast<size_t>(bytes_per_second * seconds);
    for (size_t at = 0; at < size; at += step) {
        size_t piece = std::min(step, size - at);
        // Timed by its end: at 16000 bytes/s and 0.3 s, 10000 bytes become pieces of 4800, 4800
        // and 400, due at 0.3, 0.6 and 0.625 s.
        pieces.push_back({at, piece, static_cast<double>(at + piece) / bytes_per_second});
    }
    return pieces;
}

bool send_paced(int socket, std::string_view stream, const std::vector<timed_piece>& pieces,
                duration jitter, std::mt19937& generator, const http_server& server,
                double until_seconds) {
    std::uniform_int_distribution<long> spread(-jitter.count(), jitter.count());
    auto start = clock::now();
    auto previous = start;
    for (const timed_piece& piece : pieces) {
        if (piece.at_seconds > until_seconds) {
            return false;
        }
        // Counted from the fixed start, so one late piece doesn't delay all those after it.
        auto due = start + std::chrono::duration_cast<clock::duration>(
                               std::chrono::duration<double>(piece.at_seconds));
        if (piece.at_seconds > 0) {
            due += std::chrono::milliseconds(spread(generator));
        }
        // Jitter can swap neighbours: pieces at 200 and 250 ms with +40 and -50 would be due at
        // 240 and 200, so the second waits until 240.
        due = std::max(due, previous);
        while (clock::now() < due) {
            if (server.stopping()) {
                return false;
            }
            // Short sleeps let a stopping server end the wait within about 5 ms.
            std::this_thread::sleep_for(std::min<clock::duration>(due - clock::now(), 5ms));
        }
        previous = due;
        if (!send_all(socket, stream.substr(piece.offset, piece.size))) {
            return false;
        }
    }
    return true;
}

} // namespace e2e
