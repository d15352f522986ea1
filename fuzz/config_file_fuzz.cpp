// Fuzz target: any bytes as config.txt through read_server_url, and as one line through
// parse_config_line.
#include "directory/config_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>

namespace {

constexpr std::string_view server_key = "servidor_url:";

// A value never holds a line feed nor starts with a blank, and it lies inside `line`.
void check_value(std::string_view line, std::string_view value) {
    if (!line.starts_with(server_key) || value.find('\n') != std::string_view::npos ||
        value.data() < line.data() || value.data() + value.size() > line.data() + line.size() ||
        value.starts_with(' ') || value.starts_with('\t')) {
        abort();
    }
}

// One file, written again for every input; in shared memory when there is some, since the
// file system's writes would set the pace.
const char* config_path() {
    static char path[64] = "";
    if (!path[0]) {
        const char* folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        snprintf(path, sizeof path, "%s/veltramonde-fuzz-config-XXXXXX", folder);
        int fd = mkstemp(path);
        if (fd < 0) {
            abort();
        }
        close(fd);
        atexit([] { unlink(path); });
    }
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (std::optional<std::string_view> value = parse_config_line(bytes)) {
        check_value(bytes, *value);
    }

    const char* path = config_path();
    FILE* file = fopen(path, "wb");
    if (!file || fwrite(data, 1, size, file) != size || fclose(file) != 0) {
        abort();
    }
    owned_text url = read_server_url(path);
    if (url) {
        // The value comes from one piece of at most 511 bytes and stops before a line feed;
        // a zero byte in the file ends the piece's text early.
        size_t length = strlen(url.get());
        if (length > 511 - server_key.size() || memchr(url.get(), '\n', length) ||
            !memmem(data, size, url.get(), length)) {
            abort();
        }
    } else if (bytes.starts_with(server_key)) {
        // A file whose very first bytes are the key always yields a value.
        abort();
    }
    return 0;
}
