// A zero-terminated text from malloc (strdup, a library's copy), released with free.
#pragma once

#include <cstdlib>
#include <memory>

struct free_deleter {
    void operator()(char* text) const { free(text); }
};
using owned_text = std::unique_ptr<char, free_deleter>;
