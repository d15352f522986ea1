/*
 * Decides once for a whole text whether it is UTF-8, then walks it and drops the control
 * characters. The check and the walk share one decoder, `utf8_sequence`, so they agree on where a
 * character ends. A single malformed byte sends the whole text through the Windows-1252 table
 * instead, one byte to a character, each encoded anew.
 */
#include "common/plain_text.h"

namespace {

// Code points of Windows-1252 bytes 0x80 to 0x9F; the five it leaves undefined keep their
// C1 code points, which are control characters and so removed.
constexpr char32_t windows_1252_high[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

} // namespace

// `at` must be below `text.size()`, because the lead byte is read before any length is checked.
// `code` is written only when a sequence is found.
size_t utf8_sequence(std::string_view text, size_t at, char32_t* code) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) {
        *code = lead;
        return 1;
    }
    size_t length;
    char32_t value, least;
    // 0xC0 and 0xC1 are missing here: they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    for (size_t i = 1; i < length; i++) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    // `least` refuses overlong forms: E0 80 80 decodes to 0, below 0x800. The upper limit is still
    // needed after the lead byte test, as F4 90 80 80 gives 0x110000.
    if (value < least || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
        return 0;
    }
    *code = value;
    return length;
}

bool control_character(char32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

namespace {

// Code points of Windows-1252 all lie below U+10000.
void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

} // namespace

bool valid_utf8(std::string_view text) {
    char32_t code;
    for (size_t at = 0; at < text.size();) {
        size_t length = utf8_sequence(text, at, &code);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

std::string plain_text(std::string_view bytes) {
    bool utf8 = valid_utf8(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (size_t at = 0; at < bytes.size();) {
        char32_t code;
        size_t length = 1;
        if (utf8) {
            length = utf8_sequence(bytes, at, &code);
        } else {
            auto byte = static_cast<unsigned char>(bytes[at]);
            // From 0xA0 up a byte is its own code point: 0xE9 is U+00E9 and goes out as C3 A9.
            // Byte 0x80 takes the table's first entry, U+20AC, and goes out as E2 82 AC.
            code = byte >= 0x80 && byte <= 0x9F ? windows_1252_high[byte - 0x80] : byte;
        }
        if (!control_character(code)) {
            if (utf8) {
                out.append(bytes.substr(at, length));
            } else {
                append_utf8(out, code);
            }
        }
        at += length;
    }
    return out;
}
