#include "common/terminal_text.h"

#include "common/plain_text.h"

std::string terminal_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t at = 0; at < bytes.size();) {
        char32_t code;
        size_t length = utf8_sequence(bytes, at, &code);
        if (length == 0) {
            // A byte outside UTF-8 stands for itself, as a Latin-1 terminal reads it.
            length = 1;
            code = static_cast<unsigned char>(bytes[at]);
        }
        if (control_character(code)) {
            out += '?';
        } else {
            out.append(bytes.substr(at, length));
        }
        at += length;
    }
    return out;
}
