#include "directory/playlist_parser.h"

#include "common/address_scheme.h"
#include "common/ascii_text.h"
#include "common/plain_text.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The body's lines without their line ends (LF, CRLF or a lone CR) and without blanks around
// them; blank lines are left out.
std::vector<std::string_view> text_lines(std::string_view body) {
    std::vector<std::string_view> lines;
    while (!body.empty()) {
        size_t end = body.find_first_of("\r\n");
        std::string_view line = trimmed(body.substr(0, end));
        if (!line.empty()) {
            lines.push_back(line);
        }
        body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
    }
    return lines;
}

// Types that servers give M3U lists (parameters after ";" do not count).
bool is_m3u_type(std::string_view content_type) {
    std::string_view type = trimmed(content_type.substr(0, content_type.find(';')));
    for (std::string_view known : {"audio/x-mpegurl", "audio/mpegurl", "application/x-mpegurl",
                                   "application/vnd.apple.mpegurl", "audio/x-m3u"}) {
        if (ascii_iequals(type, known)) {
            return true;
        }
    }
    return false;
}

// "scheme://" followed by something, with no blank in the address.
bool is_absolute_url(std::string_view line) {
    std::string_view scheme = address_scheme(line);
    std::string_view rest = line.substr(scheme.size());
    return !scheme.empty() && rest.starts_with("://") && rest.size() > 3 &&
           std::none_of(line.begin(), line.end(), is_blank);
}

std::vector<std::string> pls_entries(const std::vector<std::string_view>& lines) {
    std::vector<std::pair<uint64_t, std::string>> numbered;
    for (std::string_view line : lines) {
        size_t equals = line.find('=');
        if (equals == std::string_view::npos || !ascii_istarts_with(line, "file")) {
            continue;
        }
        std::string_view number = trimmed(line.substr(4, equals - 4));
        std::string_view value = trimmed(line.substr(equals + 1));
        if (number.empty() || number.size() > 18 || value.empty() ||
            !std::all_of(number.begin(), number.end(), ascii_digit)) {
            continue;
        }
        numbered.emplace_back(std::stoull(std::string(number)), std::string(value));
    }
    // Entries go by their number; two with the same number keep the order they were written in.
    std::stable_sort(numbered.begin(), numbered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> entries;
    for (auto& [number, value] : numbered) {
        entries.push_back(std::move(value));
    }
    return entries;
}

} // namespace

bool may_start_playlist(std::string_view prefix) {
    return std::none_of(prefix.begin(), prefix.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x80 && control_character(byte) && c != '\t' && c != '\r' && c != '\n';
    });
}

std::optional<std::vector<std::string>> parse_playlist(std::string_view body,
                                                       std::string_view content_type) {
    if (body.starts_with(byte_order_mark)) {
        body.remove_prefix(byte_order_mark.size());
    }
    if (!may_start_playlist(body)) {
        return std::nullopt;
    }
    std::vector<std::string_view> lines = text_lines(body);
    if (!lines.empty() && ascii_iequals(lines[0], "[playlist]")) {
        return pls_entries(lines);
    }
    bool extended = !lines.empty() && ascii_istarts_with(lines[0], "#EXTM3U");
    std::vector<std::string> entries;
    bool all_absolute = true;
    for (std::string_view line : lines) {
        // HLS lists segments and variants, which only the media library plays.
        if (ascii_istarts_with(line, "#EXT-X-")) {
            return std::nullopt;
        }
        if (line.front() == '#') {
            continue;
        }
        all_absolute = all_absolute && (is_absolute_url(line) || line.front() == '/');
        entries.emplace_back(line);
    }
    // Without the header, plain text is taken for a list only when it holds nothing but
    // addresses that stand on their own, or when the server says it is one.
    if (extended || is_m3u_type(content_type) || (!entries.empty() && all_absolute)) {
        return entries;
    }
    return std::nullopt;
}
