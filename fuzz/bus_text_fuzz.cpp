// Fuzz target: any bytes through bus_text, judged by real sd-bus (a connection on a socketpair,
// no daemon): sd-bus takes what comes out in a string, and each code point of the plain text
// that was left out is one that sd-bus refuses on its own or one of the direction controls, or
// comes after the cut at the bound.
#include "common/plain_text.h"
#include "desktop/bus_text.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/socket.h>

namespace {

void check(bool condition) {
    if (!condition) {
        abort();
    }
}

sd_bus* bus = nullptr;

// Whether sd-bus takes `text` as a string, on a signal that is never sent.
bool bus_takes(std::string_view text) {
    std::string copy(text);
    sd_bus_message* trial = nullptr;
    int r = sd_bus_message_new_signal(bus, &trial, "/t", "t.t", "T");
    check(r >= 0);
    r = sd_bus_message_append(trial, "s", copy.c_str());
    sd_bus_message_unref(trial);
    return r >= 0;
}

bool direction_control(char32_t code) {
    return (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    int ends[2];
    check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) == 0);
    check(sd_bus_new(&bus) >= 0);
    check(sd_bus_set_fd(bus, ends[0], ends[0]) >= 0);
    check(sd_bus_start(bus) >= 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string sent = bus_text(input);
    // A NUL would cut the string short where sd-bus reads it.
    check(sent.find('\0') == std::string::npos);
    check(bus_takes(sent));
    check(bus_text(sent) == sent);
    check(sent.size() <= bus_text_max_bytes);

    // What was sent is the plain text with some code points taken out, in order, up to the
    // first one kept that would have passed the bound.
    std::string plain = plain_text(input);
    size_t kept = 0;
    for (size_t at = 0; at < plain.size();) {
        char32_t code;
        size_t length = utf8_sequence(plain, at, &code);
        check(length > 0);
        std::string_view piece = std::string_view(plain).substr(at, length);
        if (std::string_view(sent).substr(kept).starts_with(piece)) {
            kept += length;
        } else if (kept == sent.size() && kept + length > bus_text_max_bytes && bus_takes(piece) &&
                   !direction_control(code)) {
            break;
        } else {
            check(!bus_takes(piece) || direction_control(code));
        }
        at += length;
    }
    check(kept == sent.size());
    return 0;
}
