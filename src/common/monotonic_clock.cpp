/*
 * Both units come from one clock read; milliseconds are its microseconds divided by 1000, rounded
 * down.
 */
#include "common/monotonic_clock.h"

#include <ctime>

uint64_t now_us() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

int64_t now_ms() {
    return static_cast<int64_t>(now_us() / 1000);
}
