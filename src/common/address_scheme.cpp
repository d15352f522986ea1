#include "common/address_scheme.h"

namespace {

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

std::string_view address_scheme(std::string_view address) {
    size_t colon = address.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_letter(address[0])) {
        return {};
    }
    for (size_t i = 1; i < colon; i++) {
        char c = address[i];
        if (!is_letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
            return {};
        }
    }
    return address.substr(0, colon);
}

bool has_scheme(std::string_view address, std::string_view scheme) {
    std::string_view named = address_scheme(address);
    if (named.size() != scheme.size()) {
        return false;
    }
    for (size_t i = 0; i < named.size(); i++) {
        if ((named[i] | 0x20) != scheme[i]) {
            return false;
        }
    }
    return true;
}

bool is_stream_address(std::string_view address) {
    for (std::string_view scheme : stream_schemes) {
        if (has_scheme(address, scheme)) {
            return true;
        }
    }
    return false;
}
