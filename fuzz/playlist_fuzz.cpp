// Fuzz target: any bytes as a playlist body, with the server's content type before the first
// line feed: the body is recognised and its entries are read, then resolved against a remote
// and a local playlist address as the player does.
#include "directory/playlist_download.h"
#include "directory/playlist_parser.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool condition) {
    if (!condition) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t cut = input.find('\n');
    std::string_view content_type = cut == std::string_view::npos ? "" : input.substr(0, cut);
    std::string_view body = cut == std::string_view::npos ? input : input.substr(cut + 1);

    std::optional<std::vector<std::string>> entries = parse_playlist(body, content_type);
    if (!entries) {
        return 0;
    }
    // A recognised body is text, and every entry is one trimmed piece of one of its lines.
    check(may_start_playlist(body));
    check(entries == parse_playlist(body, content_type));
    for (const std::string& entry : *entries) {
        check(!entry.empty() && entry.find_first_of("\r\n") == std::string::npos);
        check(entry.front() != ' ' && entry.front() != '\t');
        check(entry.back() != ' ' && entry.back() != '\t');
        check(body.find(entry) != std::string_view::npos);
        resolve_playlist_entry("http://radio.example/listas/a.pls", true, entry);
        std::string local = resolve_playlist_entry("/srv/listas/a.pls", false, entry);
        check(local.ends_with(entry));
    }
    return 0;
}
