// What the desktop bus costs (start-up, private memory, wake-ups with and without a session
// bus) and what HTTPS costs at the start against plain HTTP, and their tables.
#pragma once

#include "bench.h"

#include <string>

namespace compare {

// "bus": bus_start, bus_private, bus_wake for "no bus" and "session bus".
void measure_bus(bench& b);

// "https": the first sound of one mount by "http", "https" and "https_front".
void measure_https(bench& b);

// The bus table, or nothing when it was not measured.
std::string bus_table(const bench& b);

// The HTTPS table, or nothing.
std::string https_table(const bench& b);

} // namespace compare
