// The comparison run's record and the environment's knobs.
#include "bench.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace compare {

std::atomic<bool> cut_short{false};

void say(const std::string& text) {
    fprintf(stderr, "%s\n", text.c_str());
}

double seconds_since(steady::time_point t) {
    return std::chrono::duration<double>(steady::now() - t).count();
}

bool wants(const bench& b, const std::string& measure) {
    // The commas added around both strings make whole names match only: ONLY=gaps_pulse does not
    // select "gaps", since ",gaps," does not occur in ",gaps_pulse,".
    return b.only.empty() || ("," + b.only + ",").find("," + measure + ",") != std::string::npos;
}

bool due(const bench& b, const std::string& measure) {
    return !cut_short && wants(b, measure);
}

int runs_for(const bench& b, const std::string& measure, int otherwise) {
    const char* given = getenv(("RUNS_" + measure).c_str());
    // atoi gives 0 for text without a leading number; the max turns that into one run.
    return given ? std::max(1, atoi(given)) : otherwise ? otherwise : b.runs;
}

} // namespace compare
