// The station-list server address from the configuration file.
#pragma once

#include "common/owned_text.h"

#include <cstddef>
#include <optional>
#include <string_view>

// At most this much of the configuration file is read, whatever the file is.
constexpr size_t config_read_limit = 1024 * 1024;

// The value of one line (or 511-byte piece) `line` if it starts with "servidor_url:":
// the text after the colon without leading spaces and tabs, cut at its first line feed.
std::optional<std::string_view> parse_config_line(std::string_view line);

// The value of the last matching line within the first `config_read_limit` bytes of the file
// at `path`, or null when no line matches.
// When the file cannot be opened, writes "Erro ao abrir arquivo PATH" first.
owned_text read_server_url(const char* path);
