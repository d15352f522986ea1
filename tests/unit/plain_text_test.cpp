// Text from outside made fit to show: UTF-8 kept, anything else read as Windows-1252, control
// characters removed.
#include "common/plain_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(plain_text, keeps_utf8_reads_anything_else_as_windows_1252_and_drops_controls) {
    struct text_case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"ASCII", "Artist - Song", "Artist - Song"},
        {"quotes and the ICY separator", "It's \"x\"';", "It's \"x\"';"},
        {"UTF-8, two to four bytes", "Canção – 日本 \xF0\x9F\x8E\xB5",
         "Canção – 日本 \xF0\x9F\x8E\xB5"},
        {"Latin-1 letters", "Can\xe7\xe3o", "Canção"},
        {"Windows-1252 quotes, dash and euro",
         "\x93"
         "a\x94 \x96 \x80",
         "“a” – €"},
        {"undefined Windows-1252 bytes are dropped",
         "a\x81"
         "b\x8d"
         "c\x8f"
         "d\x90"
         "e\x9d",
         "abcde"},
        {"C0 controls and DEL", "a\tb\nc\rd\x1b[2Je\x7f", "abcd[2Je"},
        {"C1 controls in UTF-8",
         "a\xC2\x85"
         "b\xC2\x9F"
         "c",
         "abc"},
        {"NUL", std::string("a\0b", 3), "ab"},
        {"an overlong slash is no UTF-8", "\xC0\xAF", "À¯"},
        {"a surrogate is no UTF-8", "\xED\xA0\x80", "í\xC2\xA0€"},
        {"past U+10FFFF is no UTF-8", "\xF4\x90\x80\x80", "ô€€"},
        {"a cut sequence is no UTF-8", "ok \xC3", "ok Ã"},
        {"empty", "", ""},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string shown = plain_text(c.in);
        EXPECT_EQ(shown, c.out);
        EXPECT_TRUE(valid_utf8(shown));
        EXPECT_EQ(plain_text(shown), shown);
    }
}

TEST(plain_text, any_byte_string_comes_out_as_valid_utf8) {
    std::string all;
    for (int byte = 0; byte < 256; byte++) {
        all += static_cast<char>(byte);
    }
    std::string shown = plain_text(all);
    EXPECT_TRUE(valid_utf8(shown));
    EXPECT_EQ(shown.find('\x7f'), std::string::npos);
    EXPECT_EQ(shown.substr(0, 3), " !\"");
}

} // namespace
