#include "playback/volume.h"

void apply_volume(int16_t* values, size_t count, float gain) {
    for (size_t i = 0; i < count; i++) {
        // The product stays in single precision: at the gain just below 0.9, 10 must give 9.
        float product = static_cast<float>(values[i]) * gain;
        if (product > 32767.0f) {
            product = 32767.0f;
        }
        if (product < -32768.0f) {
            product = -32768.0f;
        }
        values[i] = static_cast<int16_t>(product);
    }
}
