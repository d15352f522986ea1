// ASCII letters, digits and case, compared in any case only within ASCII.
#include "common/ascii_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(ascii_text, folds_and_classifies_only_ascii_letters_and_digits) {
    struct byte_case {
        char byte;
        char lower;
        bool letter, digit;
    } cases[] = {
        {'A', 'a', true, false},        {'Z', 'z', true, false},
        {'a', 'a', true, false},        {'z', 'z', true, false},
        {'@', '@', false, false},       {'[', '[', false, false}, // next to A and Z
        {'`', '`', false, false},       {'{', '{', false, false}, // next to a and z
        {'0', '0', false, true},        {'9', '9', false, true},
        {'/', '/', false, false},       {':', ':', false, false}, // next to 0 and 9
        {'\xC9', '\xC9', false, false},                           // Latin-1 "É"
        {'\xE9', '\xE9', false, false},                           // Latin-1 "é"
        {'\0', '\0', false, false},
    };
    for (const byte_case& c : cases) {
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.byte)));
        EXPECT_EQ(ascii_lower(c.byte), c.lower);
        EXPECT_EQ(ascii_letter(c.byte), c.letter);
        EXPECT_EQ(ascii_digit(c.byte), c.digit);
    }
}

TEST(ascii_text, compares_texts_and_prefixes_in_any_case) {
    struct text_case {
        std::string_view text, other;
        bool equal, starts;
    } cases[] = {
        {"[Playlist]", "[playlist]", true, true},
        {"#EXTM3U", "#extm3u", true, true},
        {"#EXT-X-VERSION:3", "#ext-x-", false, true},
        {"File1=a", "FILE", false, true},
        {"Fil", "file", false, false},                  // shorter than the prefix
        {"fi1e", "file", false, false},                 // a digit is no letter
        {"CAN\xC7\xC3O", "can\xE7\xE3o", false, false}, // Latin-1 capitals are not folded
        {"@", "`", false, false},                       // 0x40 and 0x60 differ only in the case bit
        {"[", "{", false, false},
        {"", "", true, true},
        {"x", "", false, true},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.other));
        EXPECT_EQ(ascii_iequals(c.text, c.other), c.equal);
        EXPECT_EQ(ascii_iequals(c.other, c.text), c.equal);
        EXPECT_EQ(ascii_istarts_with(c.text, c.other), c.starts);
    }
}

} // namespace
