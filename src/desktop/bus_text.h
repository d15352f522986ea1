// Text for the desktop bus: what sd-bus takes in a string, and nothing that turns a title
// around on the desktop.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The most bytes of one string that the player sends on the bus: a title of megabytes would
// otherwise go whole into every reply and every change signal.
constexpr size_t bus_text_max_bytes = 4096;

// `bytes` from outside as a string for the bus: read as `plain_text` reads it (valid UTF-8 as
// it is, anything else as Windows-1252, control characters removed), then without the code
// points that sd-bus refuses in a string (U+FDD0 to U+FDEF and the last two of every plane,
// U+xFFFE and U+xFFFF; surrogates never get this far) and without the bidirectional
// embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069), which would make
// the rest of a title read backwards. At most `bus_text_max_bytes`, cut after the last whole
// character that fits.
std::string bus_text(std::string_view bytes);
