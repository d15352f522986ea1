#include "directory/config_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::string_view server_key = "servidor_url:";

// Lines longer than this (line feed included) are read and examined in pieces.
constexpr int line_buffer_size = 512;

// Reads the next piece of `file` into `line` as fgets would (at most `size` - 1 bytes, up to and
// including a line feed), taking no more than `*left` bytes in all; false at the end of the
// file, after a read error, and once `*left` is used up.
bool read_piece(FILE* file, char* line, int size, size_t* left) {
    int length = 0;
    while (length < size - 1 && *left > 0) {
        int c = getc(file);
        if (c == EOF) {
            break;
        }
        --*left;
        line[length++] = static_cast<char>(c);
        if (c == '\n') {
            break;
        }
    }
    line[length] = '\0';
    return length > 0 && !ferror(file);
}

} // namespace

std::optional<std::string_view> parse_config_line(std::string_view line) {
    if (line.substr(0, server_key.size()) != server_key) {
        return std::nullopt;
    }
    std::string_view value = line.substr(line.find(':') + 1);
    size_t start = value.find_first_not_of(" \t");
    // An empty value still points into the line: it is handed to strndup.
    value = value.substr(start == std::string_view::npos ? value.size() : start);
    return value.substr(0, value.find('\n'));
}

owned_text read_server_url(const char* path) {
    FILE* file = fopen(path, "r");
    if (!file) {
        fprintf(stderr, "Erro ao abrir arquivo %s\n", path);
        return nullptr;
    }
    owned_text found;
    char line[line_buffer_size];
    // A read error ends the reading like the end of the file; so does the bound, which a file
    // without an end (a link to /dev/zero) reaches.
    size_t left = config_read_limit;
    while (read_piece(file, line, sizeof line, &left)) {
        std::optional<std::string_view> value = parse_config_line(line);
        if (!value) {
            continue;
        }
        char* copy = strndup(value->data(), value->size());
        if (!copy) {
            // A value that cannot be kept counts as none found at all.
            found.reset();
            break;
        }
        found.reset(copy);
    }
    fclose(file);
    return found;
}
