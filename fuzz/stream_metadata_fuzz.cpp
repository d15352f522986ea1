// Fuzz target: any bytes through the readers of a stream's song and station names: as an ICY
// metadata block (StreamTitle), as ICY response headers (icy-name) and as a value that the
// media library joined from several Ogg comments. What each reads is a piece of the input,
// and reads the same once written back the way a server writes it.
#include "playback/stream_metadata.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

void check(bool condition) {
    if (!condition) {
        abort();
    }
}

void check_stream_title(std::string_view block) {
    std::optional<std::string> title = icy_stream_title(block);
    if (!title) {
        return;
    }
    std::string field = "StreamTitle='" + *title + "';";
    check(block.substr(0, block.find('\0')).find(field) != std::string_view::npos);
    check(icy_stream_title(field) == title);
    check(icy_stream_title(field + "StreamUrl='http://radio.example/';") == title);
}

void check_name(std::string_view headers) {
    std::string name = icy_name(headers);
    if (name.empty()) {
        return;
    }
    check(headers.find(name) != std::string_view::npos);
    check(name.find('\n') == std::string::npos);
    check(name.front() != ' ' && name.front() != '\t');
    check(name.back() != ' ' && name.back() != '\t' && name.back() != '\r');
    check(icy_name("icy-br: 128\r\nicy-name: " + name + "\r\n") == name);
}

void check_joined(std::string_view value) {
    std::string_view last = last_joined_value(value);
    check(value.ends_with(last));
    check(last.find(';') == std::string_view::npos);
    check(last.size() == value.size() || value[value.size() - last.size() - 1] == ';');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    check_stream_title(input);
    check_name(input);
    check_joined(input);
    return 0;
}
