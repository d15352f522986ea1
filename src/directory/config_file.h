// The station-list server address from the configuration file.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

struct free_deleter {
    void operator()(char* text) const;
};
// A zero-terminated text from malloc, released with free.
using owned_text = std::unique_ptr<char, free_deleter>;

// The value of one line (or 511-byte piece) `line` if it starts with "servidor_url:":
// the text after the colon without leading spaces and tabs, cut at its first line feed.
std::optional<std::string_view> parse_config_line(std::string_view line);

// The value of the last matching line of the file at `path`, or null when no line matches.
// When the file cannot be opened, writes "Erro ao abrir arquivo PATH" first.
owned_text read_server_url(const char* path);
