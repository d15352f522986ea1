// Entries resolved against their playlist, the bounded body, and local playlist files.
#include "directory/playlist_download.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

TEST(playlist_entries, resolved_against_the_playlist) {
    struct resolve_case {
        std::string base;
        bool base_is_url;
        std::string entry, expected;
    } cases[] = {
        {"http://a.example/dir/list.pls", true, "tone.mp3", "http://a.example/dir/tone.mp3"},
        {"http://a.example/dir/list.pls?x=1", true, "../up.mp3", "http://a.example/up.mp3"},
        {"https://a.example/dir/", true, "/root.mp3", "https://a.example/root.mp3"},
        {"http://a.example:8000/l.m3u", true, "//b.example/s", "http://b.example/s"},
        {"http://a.example/l.m3u", true, "s?q=1#f", "http://a.example/s?q=1#f"},
        // Entries that name their scheme stand as written, whatever the scheme.
        {"http://a.example/l.m3u", true, "HTTP://B.example/x", "HTTP://B.example/x"},
        {"http://a.example/l.m3u", true, "file:///etc/passwd", "file:///etc/passwd"},
        {"http://a.example/l.m3u", true, "pipe:0", "pipe:0"},
        {"http://a.example/l.m3u", true, "rtsp://c.example/live", "rtsp://c.example/live"},
        {"/srv/radio/list.m3u", false, "tone.mp3", "/srv/radio/tone.mp3"},
        {"/srv/radio/list.m3u", false, "sub/../t.mp3", "/srv/radio/sub/../t.mp3"},
        {"/srv/radio/list.m3u", false, "/abs/t.mp3", "/abs/t.mp3"},
        {"list.m3u", false, "t.mp3", "t.mp3"},
        {"/srv/list.m3u", false, "http://a.example/x", "http://a.example/x"},
    };
    for (const resolve_case& c : cases) {
        SCOPED_TRACE(c.base + " + " + c.entry);
        EXPECT_EQ(resolve_playlist_entry(c.base, c.base_is_url, c.entry), c.expected);
    }
}

TEST(playlist_body_bound, chunks_up_to_the_limit_then_cut) {
    response_buffer body = playlist_response_buffer();
    std::string piece(64 * 1024, 'a');
    size_t taken = 0;
    // Reached by repeated chunks, as a transfer delivers them.
    while (taken < playlist_body_limit) {
        ASSERT_EQ(append_response_chunk(piece.data(), 1, piece.size(), &body), piece.size());
        taken += piece.size();
    }
    EXPECT_EQ(body.size, playlist_body_limit);
    EXPECT_FALSE(body.cut);
    EXPECT_EQ(append_response_chunk(piece.data(), 1, 0, &body), 0u);
    EXPECT_FALSE(body.cut);
    char one = 'b';
    EXPECT_EQ(append_response_chunk(&one, 1, 1, &body), 0u);
    EXPECT_TRUE(body.cut);
    EXPECT_EQ(body.size, playlist_body_limit);
    free(body.text);
}

TEST(playlist_body_bound, binary_bytes_and_overflowing_sizes_stop_the_transfer) {
    response_buffer body = playlist_response_buffer();
    char text[] = "#EXTM3U\n";
    ASSERT_EQ(append_response_chunk(text, 1, 8, &body), 8u);
    char audio[] = {'\xFF', '\xFB', '\x00', '\x10'};
    EXPECT_EQ(append_response_chunk(audio, 1, sizeof audio, &body), 0u);
    EXPECT_FALSE(body.cut);
    EXPECT_STREQ(body.text, "#EXTM3U\n");
    EXPECT_EQ(append_response_chunk(text, SIZE_MAX / 2, 3, &body), 0u);
    EXPECT_STREQ(body.text, "#EXTM3U\n");
    EXPECT_EQ(body.size, 8u);
    free(body.text);
}

struct local_playlist : ::testing::Test {
    void SetUp() override {
        char pattern[] = "/tmp/veltramonde-playlist-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        path = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string write(const std::string& name, const std::string& bytes) {
        std::ofstream(path + "/" + name, std::ios::binary) << bytes;
        return path + "/" + name;
    }
    std::string path;
};

TEST_F(local_playlist, a_local_playlist_names_files_beside_it) {
    std::string list = write("lista.pls", "[playlist]\nFile1=tom.mp3\nFile2=http://a.example/x\n");
    for (std::string address : {list, "file:" + list}) {
        SCOPED_TRACE(address);
        playlist_load load = load_playlist(address.c_str(), false);
        EXPECT_EQ(load.result, playlist_load::kind::entries);
        EXPECT_EQ(load.entries,
                  (std::vector<std::string>{path + "/tom.mp3", "http://a.example/x"}));
        EXPECT_FALSE(load.entries_from_network);
    }
}

TEST_F(local_playlist, what_is_no_local_playlist) {
    std::string list = write("lista.m3u", "#EXTM3U\ntom.mp3\n");
    // Named by the network, a local file is never read.
    EXPECT_EQ(load_playlist(list.c_str(), true).result, playlist_load::kind::not_a_playlist);
    EXPECT_EQ(load_playlist(("file:" + list).c_str(), true).result,
              playlist_load::kind::not_a_playlist);
    // A plain list of a relative name is a playlist by its name's ending, not otherwise.
    std::string plain = write("plain.m3u", "tom.mp3\n");
    std::string text = write("plain.txt", "tom.mp3\n");
    EXPECT_EQ(load_playlist(plain.c_str(), false).entries,
              std::vector<std::string>{path + "/tom.mp3"});
    EXPECT_EQ(load_playlist(text.c_str(), false).result, playlist_load::kind::not_a_playlist);
    // A folder, a device, a pipe, a missing file and other protocols are not read.
    std::string fifo = path + "/fifo.m3u";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (std::string address : {path, std::string("/dev/zero"), fifo, path + "/missing.m3u",
                                std::string("pipe:0"), std::string("rtsp://127.0.0.1:1/x")}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(load_playlist(address.c_str(), false).result,
                  playlist_load::kind::not_a_playlist);
    }
}

TEST_F(local_playlist, past_the_size_limit_or_without_entries_unopenable) {
    std::string big = "[playlist]\nFile1=tom.mp3\n";
    big += std::string(playlist_body_limit - big.size(), '\n');
    std::string at_limit = write("limite.pls", big);
    EXPECT_EQ(load_playlist(at_limit.c_str(), false).result, playlist_load::kind::entries);
    std::string over = write("grande.pls", big + "\n");
    EXPECT_EQ(load_playlist(over.c_str(), false).result, playlist_load::kind::unopenable);
    std::string empty = write("vazia.pls", "[playlist]\nNumberOfEntries=0\n");
    EXPECT_EQ(load_playlist(empty.c_str(), false).result, playlist_load::kind::unopenable);
    // Past the limit, a body that does not start as a playlist is none.
    std::string text = write("texto.txt", std::string(playlist_body_limit + 1, 'x'));
    EXPECT_EQ(load_playlist(text.c_str(), false).result, playlist_load::kind::not_a_playlist);
}

} // namespace
