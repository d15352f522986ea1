/*
 * Filters the result of `plain_text` once more, character by character; only the bytes kept count
 * towards the limit.
 */
#include "desktop/bus_text.h"

#include "common/plain_text.h"

#include <algorithm>

namespace {

bool left_out(char32_t code) {
    // The mask drops the plane and the lowest bit, so U+FFFE, U+FFFF and U+1FFFF all match.
    bool noncharacter = (code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE;
    bool direction = (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
    return noncharacter || direction;
}

} // namespace

std::string bus_text(std::string_view bytes) {
    std::string text = plain_text(bytes);
    std::string out;
    out.reserve(std::min(text.size(), bus_text_max_bytes));
    for (size_t at = 0; at < text.size();) {
        char32_t code;
        // Plain text is well-formed UTF-8, so every step finds a sequence.
        size_t length = utf8_sequence(text, at, &code);
        if (length == 0) {
            break;
        }
        if (!left_out(code)) {
            // With 4095 bytes kept, a two-byte character would make 4097, so the text ends at
            // 4095.
            if (out.size() + length > bus_text_max_bytes) {
                break;
            }
            out.append(text, at, length);
        }
        at += length;
    }
    return out;
}
