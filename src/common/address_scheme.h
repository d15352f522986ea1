// The scheme that an address names ("http" in "http://host/"), as RFC 3986 spells one: a letter,
// then letters, digits, "+", "-" or ".", then the colon.
#pragma once

#include <string_view>

// The scheme of `address`, as written, or empty when it names none (a path).
std::string_view address_scheme(std::string_view address);

// Whether `address` names `scheme` (lower case), in any case.
bool has_scheme(std::string_view address, std::string_view scheme);
