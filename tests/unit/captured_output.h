// What a printer writes, caught in memory, for the unit tests to compare to the byte.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

// What `print` writes on the stream it is given.
inline std::string printed_by(const std::function<void(FILE*)>& print) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    print(out);
    fclose(out);
    std::string printed(text, size);
    free(text);
    return printed;
}
