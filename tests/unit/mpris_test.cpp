// What the desktop shows of an address and which title it shows.
#include "desktop/mpris.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(public_url, leaves_out_credentials_and_query_and_makes_paths_file_uris) {
    struct url_case {
        const char* name;
        std::string address, url;
    } cases[] = {
        {"plain", "http://radio.example/live.mp3", "http://radio.example/live.mp3"},
        {"user and password", "https://ana:segredo@radio.example:8443/live",
         "https://radio.example:8443/live"},
        {"user alone", "http://ana@radio.example/", "http://radio.example/"},
        {"a query", "http://radio.example/live?token=abc&x=1", "http://radio.example/live"},
        {"a query and a fragment", "http://h/a?q#f", "http://h/a"},
        {"an @ in the query only", "http://h/a?mail=a@b", "http://h/a"},
        {"no path", "http://h", "http://h"},
        {"bytes outside ASCII",
         "http://h/r\xc3\xa1"
         "dio m",
         "http://h/r%C3%A1dio%20m"},
        {"an absolute path", "/música/a b.ogg", "file:///m%C3%BAsica/a%20b.ogg"},
        {"a relative path", "songs/a.ogg", "file:///home/u/songs/a.ogg"},
        {"a file: address", "file:a.ogg", "file:///home/u/a.ogg"},
        {"a file:// address", "file:///tmp/a.ogg", "file:///tmp/a.ogg"},
        {"a relative path with a colon after a slash", "dir/a:b.ogg", "file:///home/u/dir/a:b.ogg"},
        {"nothing", "", ""},
    };
    for (const url_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(public_url(c.address, "/home/u"), c.url);
    }
}

TEST(shown_title, is_the_song_else_the_station_else_the_address) {
    EXPECT_EQ(shown_title("Song", "Station", "http://h/"), "Song");
    EXPECT_EQ(shown_title("", "Station", "http://h/"), "Station");
    EXPECT_EQ(shown_title("", "", "http://h/"), "http://h/");
}

} // namespace
