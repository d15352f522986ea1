// Letters, digits and case of ASCII, for the words of protocols and formats (schemes, header
// names, playlist keys, file endings), which keep their meaning whatever the locale.
#pragma once

#include <string_view>

// Whether `c` is an ASCII letter (A to Z, a to z).
bool ascii_letter(char c);

// Whether `c` is an ASCII digit (0 to 9).
bool ascii_digit(char c);

// `c` with A to Z in lower case; every other byte as it is.
char ascii_lower(char c);

// Whether `a` and `b` are the same text when ASCII letters are compared in any case.
bool ascii_iequals(std::string_view a, std::string_view b);

// Whether `text` starts with `prefix` when ASCII letters are compared in any case.
bool ascii_istarts_with(std::string_view text, std::string_view prefix);
