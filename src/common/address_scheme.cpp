/*
 * Reads the scheme at the front of an address and compares it regardless of case, first against
 * one scheme, then against the whole stream list.
 */
#include "common/address_scheme.h"

#include "common/ascii_text.h"

std::string_view address_scheme(std::string_view address) {
    size_t colon = address.find(':');
    if (colon == std::string_view::npos || colon == 0 || !ascii_letter(address[0])) {
        return {};
    }
    for (size_t i = 1; i < colon; i++) {
        char c = address[i];
        // A path such as "radio/a:b" stops here at the slash, so its colon names no scheme.
        if (!ascii_letter(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') {
            return {};
        }
    }
    return address.substr(0, colon);
}

bool has_scheme(std::string_view address, std::string_view scheme) {
    return ascii_iequals(address_scheme(address), scheme);
}

bool is_stream_address(std::string_view address) {
    for (std::string_view scheme : stream_schemes) {
        if (has_scheme(address, scheme)) {
            return true;
        }
    }
    return false;
}
