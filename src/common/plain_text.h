// Text from outside (stream metadata, station lists) made fit to show: valid UTF-8 without
// control characters.
#pragma once

#include <string>
#include <string_view>

// `bytes` as UTF-8 without control characters: kept as they are when they are valid UTF-8,
// otherwise read as Windows-1252 (for text that carries no charset, such as ICY metadata).
std::string plain_text(std::string_view bytes);

// Length of the well-formed UTF-8 sequence at `at` of `text` and its code point in `code`, or
// 0 when none starts there.
size_t utf8_sequence(std::string_view text, size_t at, char32_t* code);

// Whether `code` is a control character: C0 (below U+0020), DEL or C1 (U+0080 to U+009F).
bool control_character(char32_t code);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view text);
