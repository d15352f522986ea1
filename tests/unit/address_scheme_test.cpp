#include "common/address_scheme.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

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
        SCOPED_TRACE(std::string(c.address) + " / " + std::string(c.scheme));
        EXPECT_EQ(has_scheme(c.address, c.scheme), c.named);
    }
}

} // namespace
