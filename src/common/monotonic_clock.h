// The monotonic clock (CLOCK_MONOTONIC, the one sd-bus gives its timeouts on), for deadlines
// and the lengths of waits.
#pragma once

#include <cstdint>

// Microseconds on the monotonic clock.
uint64_t now_us();

// Milliseconds on the monotonic clock.
int64_t now_ms();
