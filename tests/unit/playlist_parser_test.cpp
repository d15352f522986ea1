// Recognition of PLS and M3U bodies and the entries read from them.
#include "directory/playlist_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using entries = std::vector<std::string>;

struct body_case {
    const char* name;
    std::string body;
    std::string content_type;
    std::optional<entries> expected; // nothing: not a playlist
};

TEST(playlist_parser, bodies_and_their_entries) {
    const std::string bom = "\xEF\xBB\xBF";
    const body_case cases[] = {
        // PLS
        {"pls",
         "[playlist]\nFile1=http://a/1\nTitle1=Um\nLength1=-1\nFile2=http://b/2\n"
         "NumberOfEntries=2\nVersion=2\n",
         "", entries{"http://a/1", "http://b/2"}},
        {"pls entries by number, not by line", "[playlist]\nFile3=c\nFile1=a\nFile2=b\n", "",
         entries{"a", "b", "c"}},
        {"pls same number keeps the written order", "[playlist]\nFile1=x\nFile1=y\n", "",
         entries{"x", "y"}},
        {"pls crlf, bom, blanks and letter case",
         bom + "\r\n  [Playlist]  \r\n\r\nfile1 = http://a/1 \r\nFILE2=rel/2.mp3\r\n", "",
         entries{"http://a/1", "rel/2.mp3"}},
        {"pls lines that are not entries",
         "[playlist]\nFile=x\nFileA=y\nFile1=\nFile2\n"
         "File-3=z\nFile4=ok\n; comment\n",
         "", entries{"ok"}},
        {"pls with no entries is a playlist", "[playlist]\nNumberOfEntries=0\n", "", entries{}},
        {"pls header later is no pls", "x\n[playlist]\nFile1=http://a/1\n", "", std::nullopt},
        {"pls number too large for 64 bits", "[playlist]\nFile99999999999999999999=a\nFile1=b\n",
         "", entries{"b"}},
        {"pls values keep '=' after the first", "[playlist]\nFile1=http://a/?x=1&y=2\n", "",
         entries{"http://a/?x=1&y=2"}},
        // M3U with the header
        {"extended m3u", "#EXTM3U\n#EXTINF:-1,Rádio\nhttp://a/1\n#EXTINF:-1,Outra\nrel.mp3\n", "",
         entries{"http://a/1", "rel.mp3"}},
        {"extended m3u, crlf, bom, blank lines", bom + "#EXTM3U\r\n\r\n  \r\n#c\r\n  x.mp3  \r\n",
         "", entries{"x.mp3"}},
        {"lone carriage returns end lines", "#EXTM3U\ra\rb\r", "", entries{"a", "b"}},
        {"extended m3u without entries", "#EXTM3U\n#EXTINF:-1,x\n", "", entries{}},
        {"hls media playlist", "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\nseg0.ts\n", "",
         std::nullopt},
        {"hls master playlist, any case", "#EXTM3U\n#ext-x-stream-inf:BANDWIDTH=1\nlow.m3u8\n",
         "audio/x-mpegurl", std::nullopt},
        // Plain lists
        {"plain list of urls and paths", "http://a/1\n\n# c\nhttps://b/2\n/srv/x.mp3\n", "",
         entries{"http://a/1", "https://b/2", "/srv/x.mp3"}},
        {"plain relative name alone is text", "x.mp3\n", "", std::nullopt},
        {"plain relative name with an m3u type", "x.mp3\nhttp://a/1\n", "audio/x-mpegurl",
         entries{"x.mp3", "http://a/1"}},
        {"m3u type with parameters and capitals", "x.mp3\n", " Audio/MPEGURL ; charset=utf-8",
         entries{"x.mp3"}},
        {"plain text with blanks", "http://a/1\nhello world\n", "", std::nullopt},
        {"url with a blank", "http://a/1 2\n", "", std::nullopt},
        {"scheme without anything after it", "http://\n", "", std::nullopt},
        {"scheme must start with a letter", "1http://a\n", "", std::nullopt},
        {"no scheme before the colon", "://a\n", "", std::nullopt},
        {"a colon inside the scheme", "a:b://c\n", "", std::nullopt},
        {"html page", "<!DOCTYPE html>\n<html><body>404</body></html>\n", "text/html",
         std::nullopt},
        {"json", "[{\"url\": \"http://a/1\"}]", "application/json", std::nullopt},
        {"empty body", "", "", std::nullopt},
        {"empty body declared m3u", "", "audio/x-mpegurl", entries{}},
        {"only blanks and comments", "\n \n# x\n", "", std::nullopt},
        // Binary data
        {"zero byte", std::string("#EXTM3U\nhttp://a/1\n") + '\0', "", std::nullopt},
        {"mp3 frame", std::string("\xFF\xFB\x90\x64\x00\x00", 6), "audio/x-scpls", std::nullopt},
        {"id3 tag", std::string("ID3\x04\x00\x00", 6), "", std::nullopt},
        {"delete byte", "[playlist]\nFile1=a\x7F\n", "", std::nullopt},
        {"tabs are text", "#EXTM3U\n\thttp://a/1\t\n", "", entries{"http://a/1"}},
        {"bytes past ASCII are text, in UTF-8 or not",
         "#EXTM3U\n#EXTINF:-1,R\xC3\xA1"
         "dio \xE2\x80\x93 Manh\xE3 \x96 \x9D\nhttp://a/1\n",
         "", entries{"http://a/1"}},
    };
    for (const body_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_playlist(c.body, c.content_type), c.expected);
    }
}

TEST(playlist_parser, prefixes_that_may_start_a_playlist) {
    EXPECT_TRUE(may_start_playlist(""));
    EXPECT_TRUE(may_start_playlist("[playl"));
    EXPECT_TRUE(may_start_playlist("\xEF\xBB\xBF#EXTM3U\r\n\t"));
    EXPECT_FALSE(may_start_playlist(std::string("OggS\0", 5)));
    EXPECT_FALSE(may_start_playlist("a\x1b[0m"));
    EXPECT_FALSE(may_start_playlist("\x01"));
}

} // namespace
