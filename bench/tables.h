// The report: the disk driver's table, which gathers the start, steady, cost, gap and recovery
// measures, and every table in the order they are printed.
#pragma once

#include "bench.h"

#include <string>
#include <vector>

namespace compare {

// The disk driver's table, or nothing when none of its measures ran.
std::string disk_table(const bench& b);

// Every table of what was measured, in print order; each one's text ends with a line feed.
std::vector<std::string> report_sections(const bench& b);

} // namespace compare
