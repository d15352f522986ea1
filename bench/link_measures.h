// First sound and holes across the tests' impaired link (network namespaces joined by a
// wirefilter), on a mobile link with loss and with scheduled outages, and their tables.
#pragma once

#include "bench.h"

#include <string>

namespace compare {

// "link": link_<stream>_start, _holes, _longest across the mobile link.
void measure_link(bench& b);

// "link_outages": link_outages_<stream>_* across the same link without its loss, with outages.
void measure_link_outages(bench& b);

// "link_growth": link_growth_<link>_start, _early (the longest hole of the outage before the
// reserve has grown) and _grown (holes of the outages after it), on a short and a mobile link.
void measure_link_growth(bench& b);
std::string link_growth_table(const bench& b);
// "link_hls": link_hls_<case>_* for live HLS from nginx, a segmenter's pause and a thin link.
void measure_link_hls(bench& b);
std::string link_hls_table(const bench& b);

// The table of `measure` ("link" or "link_outages"), or nothing when it was not measured.
std::string link_table(const bench& b, const std::string& measure);

} // namespace compare
