// Text for the desktop bus: plain text without the code points that sd-bus refuses and without
// the bidirectional controls, judged by real sd-bus.
#include "desktop/bus_text.h"

#include "common/plain_text.h"
#include "direct_bus.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string utf8(char32_t code) {
    std::string out;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

std::string repeat(const std::string& piece, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; i++) {
        out += piece;
    }
    return out;
}

TEST(bus_text, leaves_out_what_sd_bus_refuses_and_the_direction_controls_and_keeps_the_rest) {
    direct_bus bus;
    ASSERT_TRUE(bus.started);
    struct text_case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"ASCII", "Artist - Song", "Artist - Song"},
        {"UTF-8, two to four bytes", "Canção – 日本 \xF0\x9F\x8E\xB5",
         "Canção – 日本 \xF0\x9F\x8E\xB5"},
        {"Latin-1 letters, as plain text reads them", "Can\xe7\xe3o", "Canção"},
        {"controls, as plain text drops them", "a\tb\x1b[2J\xC2\x85z", "ab[2Jz"},
        {"U+FDD0 and U+FDEF, not their neighbours",
         "a" + utf8(0xFDCF) + utf8(0xFDD0) + "b" + utf8(0xFDEF) + utf8(0xFDF0) + "c",
         "a" + utf8(0xFDCF) + "b" + utf8(0xFDF0) + "c"},
        {"U+FFFE and U+FFFF, not U+FFFD",
         "a" + utf8(0xFFFD) + utf8(0xFFFE) + "b" + utf8(0xFFFF) + "c", "a" + utf8(0xFFFD) + "bc"},
        {"the last two of the other planes",
         "a" + utf8(0x1FFFD) + utf8(0x1FFFE) + utf8(0x1FFFF) + "b" + utf8(0x10FFFE) +
             utf8(0x10FFFF) + utf8(0x20000) + "c",
         "a" + utf8(0x1FFFD) + "b" + utf8(0x20000) + "c"},
        {"embeddings and overrides U+202A to U+202E",
         "a" + utf8(0x2029) + utf8(0x202A) + utf8(0x202B) + utf8(0x202C) + utf8(0x202D) +
             utf8(0x202E) + utf8(0x202F) + "b",
         "a" + utf8(0x2029) + utf8(0x202F) + "b"},
        {"isolates U+2066 to U+2069",
         "a" + utf8(0x2065) + utf8(0x2066) + utf8(0x2067) + utf8(0x2068) + utf8(0x2069) +
             utf8(0x206A) + "b",
         "a" + utf8(0x2065) + utf8(0x206A) + "b"},
        {"the marks that do not override are kept", "a" + utf8(0x200E) + utf8(0x200F) + "b",
         "a" + utf8(0x200E) + utf8(0x200F) + "b"},
        // A surrogate is no UTF-8, so the whole text reads as Windows-1252 and every byte of
        // it becomes a letter that sd-bus takes.
        {"a surrogate, ED A0 80", "a\xED\xA0\x80z", "aí\xC2\xA0€z"},
        {"a surrogate pair in CESU-8", "\xED\xA0\xBD\xED\xB8\x80", "í\xC2\xA0½í¸€"},
        {"a surrogate beside a refused code point that is then no longer one",
         "\xED\xA0\x80\xEF\xBF\xBE", "í\xC2\xA0€ï¿¾"},
        {"nothing but refused code points", utf8(0xFFFE) + utf8(0x202E), ""},
        {"empty", "", ""},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sent = bus_text(c.in);
        EXPECT_EQ(sent, c.out);
        EXPECT_TRUE(bus_takes_string(bus.client, sent));
        EXPECT_EQ(bus_text(sent), sent);
    }
}

// A text of any length goes to the bus as at most 4 KiB of whole characters: the cut counts
// the bytes sent, after the reading as plain text and what is left out.
TEST(bus_text, is_cut_at_4_kib_after_the_last_whole_character_that_fits) {
    direct_bus bus;
    ASSERT_TRUE(bus.started);
    const std::string euro = "\xE2\x82\xAC";
    const std::string note = "\xF0\x9F\x8E\xB5";
    struct cut_case {
        const char* name;
        std::string in;
        size_t length;   // of what is sent
        std::string end; // what it ends with
    } cases[] = {
        {"ASCII of 8 MB", std::string(8'000'000, 'a'), 4096, "aaaa"},
        {"ASCII of exactly 4 KiB", std::string(4096, 'a'), 4096, "aaaa"},
        {"two-byte letters with the bound inside the last", "a" + repeat("é", 3000), 4095, "é"},
        {"three-byte signs", repeat(euro, 2000), 4095, euro},
        {"four-byte signs, one byte short of the bound", "abc" + repeat(note, 2000), 4095, note},
        {"four-byte signs, the bound inside the last", "ab" + repeat(note, 2000), 4094, note},
        {"Windows-1252 grows threefold", std::string(4065, '\x80'), 4095, euro},
        {"what is left out does not count",
         repeat("\xEF\xBF\xBE", 3000) + std::string(4096, 'b') + "c", 4096, "bbbb"},
    };
    for (const cut_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sent = bus_text(c.in);
        EXPECT_EQ(sent.size(), c.length);
        EXPECT_TRUE(sent.ends_with(c.end));
        EXPECT_TRUE(valid_utf8(sent));
        EXPECT_TRUE(bus_takes_string(bus.client, sent));
        EXPECT_EQ(bus_text(sent), sent);
    }
}

// Every code point of the first plane and the ends of the others, alone between two letters:
// sd-bus takes what comes out, and a code point is left out only when sd-bus refuses it or it
// is a control or a direction control.
TEST(bus_text, removes_a_code_point_only_when_sd_bus_refuses_it_or_it_controls) {
    direct_bus bus;
    ASSERT_TRUE(bus.started);
    auto check = [&](char32_t code) {
        std::string alone = utf8(code);
        std::string sent = bus_text("a" + alone + "b");
        bool control = code < 0x20 || (code >= 0x7F && code <= 0x9F);
        bool direction = (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
        bool kept = bus_takes_string(bus.client, alone) && !control && !direction;
        ASSERT_TRUE(bus_takes_string(bus.client, sent)) << std::hex << static_cast<uint32_t>(code);
        ASSERT_EQ(sent, kept ? "a" + alone + "b" : "ab") << std::hex << static_cast<uint32_t>(code);
    };
    for (char32_t code = 0; code < 0x10000; code++) {
        if (code < 0xD800 || code > 0xDFFF) {
            check(code);
        }
    }
    for (char32_t plane = 1; plane <= 0x10; plane++) {
        for (char32_t low : {0x0000u, 0x0001u, 0xFFFCu, 0xFFFDu, 0xFFFEu, 0xFFFFu}) {
            check(plane << 16 | low);
        }
    }
}

} // namespace
