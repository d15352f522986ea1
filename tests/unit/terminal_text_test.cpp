// Text for the terminal: control characters as "?", every other byte kept where it is.
#include "common/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A byte from 0x80 to 0x9F is judged by its neighbours: it stays inside a valid UTF-8 character,
// but becomes "?" when the sequence is cut, overlong, a surrogate or out of range. C2 9B is valid
// UTF-8 for a control, so both bytes give a single "?", and the output can be shorter than the
// input.
TEST(terminal_text, controls_become_question_marks_and_other_bytes_stay) {
    struct text_case {
        const char* name;
        // Inputs are std::string so that one can hold a NUL, given its length of 8. Literals are
        // split after some escapes because \x takes every hex digit that follows: "\x9b" "2J" in
        // one piece would read the 2 as part of the escape.
        std::string in, out;
    } cases[] = {
        {"ASCII", "Rádio 98,5 - Sul (RS)", "Rádio 98,5 - Sul (RS)"},
        {"UTF-8, two to four bytes", "Canção – 日本 \xF0\x9F\x8E\xB5",
         "Canção – 日本 \xF0\x9F\x8E\xB5"},
        {"Latin-1 letters stay as bytes", "Can\xe7\xe3o S\xe3o Jo\xe3o \xa0\xbf\xc0\xff",
         "Can\xe7\xe3o S\xe3o Jo\xe3o \xa0\xbf\xc0\xff"},
        {"a window title set with ESC and BEL", "a\x1b]0;dono\x07z", "a?]0;dono?z"},
        {"screen cleared, cursor moved", "\x1b[2J\x1b[1;1Hx", "?[2J?[1;1Hx"},
        {"every C0 byte, space kept", std::string("\x00\x01\x08\x09\x0a\x0d\x1f ", 8), "??????? "},
        {"DEL",
         "a\x7f"
         "b",
         "a?b"},
        {"C1 controls in UTF-8, one mark each",
         "a\xC2\x80"
         "b\xC2\x9B"
         "2Jc\xC2\x9F"
         "d",
         "a?b?2Jc?d"},
        {"U+00A0 after the C1 range stays", "\xC2\xA0", "\xC2\xA0"},
        {"raw C1 bytes outside UTF-8",
         "\x9b"
         "2J\x80\x85\x9f",
         "?2J???"},
        {"a Latin-1 letter before a raw CSI",
         "\xe3\x9b"
         "1m",
         "\xe3?1m"},
        {"a cut sequence keeps its lead, the C1 byte after it goes", "\xE2\x82", "\xE2?"},
        {"0x80 to 0x9F as continuation bytes of UTF-8 stay", "€ ‚ \xE2\x80\x9B",
         "€ ‚ \xE2\x80\x9B"},
        {"a surrogate is no UTF-8", "\xED\xA0\x80", "\xED\xA0?"},
        {"an overlong ESC is no UTF-8", "\xC0\x9B", "\xC0?"},
        {"past U+10FFFF is no UTF-8", "\xF4\x90\x80\x80", "\xF4???"},
        {"lone continuation bytes", "\x80\xA0\xBF", "?\xA0\xBF"},
        {"empty", "", ""},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string shown = terminal_text(c.in);
        EXPECT_EQ(shown, c.out);
        // Cleaning text that is already clean must change nothing, so a second pass does no harm.
        EXPECT_EQ(terminal_text(shown), shown);
    }
}

// Each of the 256 bytes alone: the controls are exactly 0x00-0x1F, 0x7F and 0x80-0x9F.
TEST(terminal_text, each_single_byte) {
    // An int counter, since an 8-bit one would wrap before 256 and the loop would not end.
    for (int byte = 0; byte < 256; byte++) {
        SCOPED_TRACE(byte);
        bool control = byte < 0x20 || (byte >= 0x7F && byte <= 0x9F);
        std::string in(1, static_cast<char>(byte));
        // No byte from 0x80 up is complete UTF-8 alone, so 0xA0 to 0xFF must pass through as they
        // are.
        EXPECT_EQ(terminal_text(in), control ? "?" : in);
    }
}

} // namespace
