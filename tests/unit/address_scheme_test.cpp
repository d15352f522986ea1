/*
 * Checks how an address is split into scheme and rest, and which schemes count as streams. Three
 * tables drive it: one pins the exact text taken before the colon, one the comparison of that text
 * with a wanted scheme in any case, and one the list of schemes accepted as stream addresses. Each
 * row calls one function with no state carried between rows, so rows can be added or reordered
 * freely.
 */
#include "common/address_scheme.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

// A scheme is what stands before the first colon, provided it starts with an ASCII letter and goes
// on with letters, digits, "+", "-" or "." only. In "music/a:b.mp3" the slash comes before the
// colon, so the result is empty and the address is a path. The case is returned as written, which
// leaves folding to the callers.
TEST(address_scheme, reads_a_scheme_as_the_media_library_tells_one_from_a_path) {
    struct scheme_case {
        std::string_view address;
        std::string_view scheme; // empty: a path
    } cases[] = {
        {"http://radio.example/live", "http"},
        {"HTTPS://radio.example/", "HTTPS"}, // as written
        {"file:music/a.mp3", "file"},
        {"file:///music/a.mp3", "file"},
        {"hls+http://radio.example/x.m3u8", "hls+http"},
        {"a.b-c+d:rest", "a.b-c+d"},
        {"x1:y", "x1"},
        {"pipe:0", "pipe"},
        {"C:\\music\\a.mp3", "C"},      // a drive letter reads as a one-letter scheme
        {"music/a.mp3", ""},            // no colon
        {"", ""},                       // empty
        {":http", ""},                  // colon first
        {"1http://radio.example/", ""}, // digit first
        {"+http://radio.example/", ""}, // "+" first
        {"ht tp://radio.example/", ""}, // a space before the colon
        {"music/a:b.mp3", ""},          // a slash before the colon
        {"http\xC3\xA9://radio/", ""},  // a byte outside ASCII
    };
    for (const scheme_case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(address_scheme(c.address), c.scheme);
    }
}

// The whole scheme has to match, not its beginning or its end: "https" is not "http", and neither
// is "hls+http". Each row passes the wanted scheme in lower case, so an upper-case one is not
// covered here.
TEST(has_scheme, matches_a_lower_case_scheme_in_any_case) {
    struct match_case {
        std::string_view address;
        std::string_view scheme;
        bool named;
    } cases[] = {
        {"http://radio.example/", "http", true},
        {"HtTp://radio.example/", "http", true},
        {"https://radio.example/", "http", false}, // a longer scheme is another one
        {"http://radio.example/", "https", false},
        {"file:/music/a.mp3", "file", true},
        {"FILE:/music/a.mp3", "file", true},
        {"file", "file", false},              // no colon
        {"/music/file:a.mp3", "file", false}, // a path that holds the word
        {"C:\\music\\a.mp3", "file", false},
        {"hls+http://radio.example/", "http", false},
        {"", "http", false},
    };
    for (const match_case& c : cases) {
        // Both views are copied into strings because "+" does not join a string_view to a literal.
        SCOPED_TRACE(std::string(c.address) + " / " + std::string(c.scheme));
        EXPECT_EQ(has_scheme(c.address, c.scheme), c.named);
    }
}

// An exact list rather than a prefix test: "rtmpts" is refused although it begins with the
// accepted "rtmpt".
TEST(is_stream_address, takes_the_stream_schemes_only) {
    struct stream_case {
        std::string_view address;
        bool stream;
    } cases[] = {
        {"http://radio.example/", true},
        {"HTTPS://radio.example/", true},
        {"rtsp://radio.example/tom", true},
        {"rtmp://radio.example/live/tom", true},
        {"rtmps://radio.example/live/tom", true},
        {"rtmpt://radio.example/live/tom", true},
        {"mmsh://radio.example/tom", true},
        {"mmst://radio.example/tom", true},
        // The layers beneath, and what else the library opens under another name.
        {"tcp://0.0.0.0:8000?listen=1", false},
        {"tls://radio.example:443/?cafile=/dev/zero", false},
        {"udp://0.0.0.0:5000", false},
        {"rtp://0.0.0.0:5000", false},
        {"crypto:tcp://radio.example:80", false},
        {"httpproxy://proxy.example:3128/radio.example:80", false},
        {"ffrtmphttp://radio.example:80", false},
        {"satip://radio.example/", false},
        {"rtsps://radio.example/tom", false},
        {"rtmpe://radio.example/live/tom", false},
        {"rtmpts://radio.example/live/tom", false},
        {"hls+http://radio.example/x.m3u8", false},
        {"http+tcp://radio.example/", false},
        {"file:/tmp/tom.mp3", false},
        {"/tmp/tom.mp3", false},
        {"", false},
    };
    for (const stream_case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(is_stream_address(c.address), c.stream);
    }
}

} // namespace
