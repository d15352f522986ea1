// Milliseconds on the monotonic clock, for deadlines and the lengths of waits.
#pragma once

#include <cstdint>

int64_t now_ms();
