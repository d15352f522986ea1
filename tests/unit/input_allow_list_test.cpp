// Which lists an address gets, and what they let through.
#include "playback/input_allow_list.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
}

#include <string>

namespace {

bool listed(const char* name, const char* list) {
    return av_match_list(name, list, ',') > 0;
}

struct address_case {
    const char* address;
    bool from_network;
    bool local; // the local lists: files, and the formats of local files
    bool tls;   // TLS allowed (and so HTTPS, checked by the opener)
};

TEST(input_allow_list, each_kind_of_address_gets_its_lists) {
    const address_case cases[] = {
        {"/música/tom.flac", false, true, true},
        {"tom.wav", false, true, true},
        {"file:/tmp/tom.wav", false, true, true},
        {"http://radio.example/tom.mp3", false, false, true},
        {"https://radio.example/tom.mp3", false, false, true},
        // From a station list or a playlist on the network, a path names no file here.
        {"/tmp/tom.wav", true, false, true},
        {"file:/tmp/tom.wav", true, false, true},
        {"http://radio.example/tom.mp3", true, false, true},
        // RTSP's own TLS goes unchecked: none at all.
        {"rtsp://radio.example/tom", false, false, false},
        {"RTSPS://radio.example/tom", false, false, false},
        {"rtsps://radio.example/tom", true, false, false},
        // The RTSP demuxer under another name.
        {"satip://radio.example/", false, false, false},
        {"SATIP://radio.example/", false, false, false},
    };
    for (const address_case& c : cases) {
        SCOPED_TRACE(std::string(c.address) + (c.from_network ? " from the network" : ""));
        input_allow_list lists = allow_list_for(c.address, c.from_network);
        EXPECT_EQ(listed("file", lists.protocols), c.local);
        EXPECT_EQ(listed("aiff", lists.demuxers), c.local);
        EXPECT_EQ(listed("tls", lists.protocols), c.tls);
        EXPECT_EQ(listed("https", lists.protocols), c.tls);
        // What opens further addresses without the opener is never allowed.
        for (const char* name : {"concat", "concatf", "subfile", "hls+", "gophers", "gopher",
                                 "async", "cache", "pipe", "fd", "unix", "data", "rtmpts"}) {
            EXPECT_FALSE(listed(name, lists.protocols)) << name;
        }
    }
}

TEST(input_allow_list, demuxers_match_by_any_of_their_names) {
    struct demuxer_case {
        const char* name;
        bool for_stations, for_local_files;
    } cases[] = {
        {"mp3", true, true},      {"aac", true, true},      {"ogg", true, true},
        {"flac", true, true},     {"mov", true, true},      {"matroska", true, true},
        {"hls", true, true},      {"mpegts", true, true},   {"asf", true, true},
        {"flv", true, true},      {"live_flv", true, true}, {"rtsp", true, true},
        {"loas", true, true},     {"ac3", true, true},      {"eac3", true, true},
        {"wav", true, true},      {"aiff", false, true},    {"avi", false, true},
        {"concat", false, false}, {"vobsub", false, false}, {"dash", false, false},
        {"image2", false, false}, {"lrc", false, false},    {"srt", false, false},
        {"sdp", false, false},    {"rtp", false, false},    {"tty", false, false},
    };
    const char* stations = allow_list_for("http://radio.example/", true).demuxers;
    const char* local = allow_list_for("/tmp/tom.wav", false).demuxers;
    for (const demuxer_case& c : cases) {
        SCOPED_TRACE(c.name);
        const AVInputFormat* format = av_find_input_format(c.name);
        ASSERT_NE(format, nullptr);
        EXPECT_EQ(demuxer_allowed(format, stations), c.for_stations);
        EXPECT_EQ(demuxer_allowed(format, local), c.for_local_files);
    }
    // The MP4 reader goes by "mov,mp4,m4a,3gp,3g2,mj2", the Matroska one by "matroska,webm".
    EXPECT_TRUE(demuxer_allowed(av_find_input_format("mp4"), stations));
    EXPECT_TRUE(demuxer_allowed(av_find_input_format("webm"), stations));
    EXPECT_FALSE(demuxer_allowed(nullptr, local));
}

} // namespace

namespace {

// HLS reads its first list from the input's own bytes: only over the web, where the opener holds
// that list to the bound, and from the user's own files.
TEST(input_allow_list, hls_only_over_the_web_and_from_local_files) {
    const AVInputFormat* hls = av_find_input_format("hls");
    ASSERT_NE(hls, nullptr);
    struct hls_case {
        const char* address;
        bool hls;
    } cases[] = {
        {"http://radio.example/tom.m3u8", true},
        {"https://radio.example/tom.m3u8", true},
        {"/tmp/tom.m3u8", true},
        {"rtmp://radio.example/live/tom.m3u8", false},
        {"mmsh://radio.example/tom.m3u8", false},
        {"rtsp://radio.example/tom.m3u8", false},
        {"udp://239.0.0.1:5000", false},
    };
    for (const hls_case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(demuxer_allowed(hls, allow_list_for(c.address, false).demuxers), c.hls);
    }
}

} // namespace
