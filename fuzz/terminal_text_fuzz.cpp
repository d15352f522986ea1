// Fuzz target: any bytes through terminal_text. The output holds no control character, and
// every byte of the input that is none is kept in place. The oracle reads UTF-8 with the C
// library's own decoder (mbrtowc in the C.UTF-8 locale), not with the code under test.
#include "common/terminal_text.h"

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>

namespace {

void check(bool condition) {
    if (!condition) {
        abort();
    }
}

// One piece of the text as a terminal reads it: a well-formed UTF-8 sequence, or a single
// byte outside UTF-8, which a Latin-1 terminal reads as the character of that number.
struct piece {
    size_t length;
    uint32_t code;
};

piece piece_at(std::string_view text, size_t at) {
    mbstate_t state{};
    wchar_t code = 0;
    size_t length = mbrtowc(&code, text.data() + at, text.size() - at, &state);
    // mbrtowc gives 0 for a NUL, (size_t)-1 or -2 for a broken or cut sequence; glibc also
    // decodes values past U+10FFFF, which UTF-8 does not have.
    if (length == 0 || length > 4 || static_cast<uint32_t>(code) > 0x10FFFF) {
        return {1, static_cast<unsigned char>(text[at])};
    }
    return {length, static_cast<uint32_t>(code)};
}

bool control(uint32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    check(setlocale(LC_CTYPE, "C.UTF-8") != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string out = terminal_text(in);

    // Piece by piece: a control becomes one "?", anything else is copied byte for byte.
    size_t at_out = 0;
    for (size_t at = 0; at < in.size();) {
        piece p = piece_at(in, at);
        if (control(p.code)) {
            check(at_out < out.size() && out[at_out] == '?');
            at_out++;
        } else {
            check(out.compare(at_out, p.length, in.substr(at, p.length)) == 0);
            at_out += p.length;
        }
        at += p.length;
    }
    check(at_out == out.size());

    // Read on its own, the output holds no control character.
    for (size_t at = 0; at < out.size();) {
        piece p = piece_at(out, at);
        check(!control(p.code));
        at += p.length;
    }
    check(terminal_text(out) == out);
    return 0;
}
