// Live sources without a burst: a stream cut into timed pieces, each sent when it is due.
#pragma once
#include "http_server.h"

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// A piece of a stream and the time, from the stream's start, of the last audio it carries: a
// live source can send it no earlier.
struct timed_piece {
    size_t offset = 0, size = 0;
    double at_seconds = 0;
};
// The pages of the Ogg file `file` (Vorbis or Opus), timed by their granule positions. A page
// that begins a logical stream (a chained file has one after another) starts a new time base
// at the end of the stream before it.
std::vector<timed_piece> ogg_pages(const std::string& file);
// `size` bytes of a constant-rate stream of `bytes_per_second` cut every `seconds`.
std::vector<timed_piece> even_pieces(size_t size, double bytes_per_second, double seconds);

// Sends the `pieces` of `stream` as a live source without a burst: each when its last audio is
// due from now (headers at once), plus a jitter of +-`jitter` from `generator`, never before the
// piece ahead; false once the peer has gone, `server` is stopping or `until_seconds` have passed.
bool send_paced(int socket, std::string_view stream, const std::vector<timed_piece>& pieces,
                duration jitter, std::mt19937& generator, const http_server& server,
                double until_seconds = 1e9);

} // namespace e2e
