// Software volume: scaling of converted sample blocks with clipping.
#pragma once

#include <cstddef>
#include <cstdint>

// Multiplies each of the `count` values at `values` by `gain` in single precision, clips the
// product to the signed 16-bit range and stores it back truncated toward zero.
void apply_volume(int16_t* values, size_t count, float gain);
