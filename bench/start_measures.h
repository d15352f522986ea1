// The measures of starting: loading the libraries, the first sound of a file and of Icecast
// mounts, the first sound and gaps from a paced server without a burst, and the sound coming
// back after the source's outage.
#pragma once

#include "bench.h"

namespace compare {

// Notes bare, bare_rss (start to exit without playing), start_file, start_mp3, start_ogg,
// start_aac and start_noburst (seconds to the first sound; "server": the server alone).
void measure_start(bench& b);

// Notes start_paced, gaps_paced and gaps_paced_busy.
void measure_paced(bench& b);

// Notes recovery: seconds from the source's return to the sound again.
void measure_recovery(bench& b);

} // namespace compare
