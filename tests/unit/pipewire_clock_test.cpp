// Whether a device buffer keeps up with the period a PipeWire graph's clock settings give.
#include "playback/pipewire_clock.h"

#include <gtest/gtest.h>

namespace {

struct keep_up_case {
    const char* name;
    pipewire_clock clock;
    bool keeps_up;
};

pipewire_clock settings(unsigned rate, unsigned min_quantum, unsigned force_quantum,
                        unsigned force_rate = 0) {
    pipewire_clock clock;
    clock.read = true;
    clock.rate = rate;
    clock.force_rate = force_rate;
    clock.min_quantum = min_quantum;
    clock.force_quantum = force_quantum;
    return clock;
}

// 1024 frames at 44100 Hz last 23.2 ms: 1114 frames of a 48 kHz graph, 1024 of a 44.1 kHz one.
TEST(device_keeps_up, with_1024_frames_at_44100_hz) {
    const keep_up_case cases[] = {
        {"Debian's defaults at 48 kHz", settings(48000, 32, 0), true},
        {"Debian's defaults at 44.1 kHz", settings(44100, 32, 0), true},
        {"forced to 2048 at 48 kHz", settings(48000, 32, 2048), false},
        {"forced to 1024 at 48 kHz", settings(48000, 32, 1024), true},
        {"forced to the longest period that fits", settings(48000, 32, 1114), true},
        {"one frame longer", settings(48000, 32, 1115), false},
        {"forced to 1024 at 44.1 kHz: exactly the buffer", settings(44100, 32, 1024), true},
        {"forced to 1025 at 44.1 kHz", settings(44100, 32, 1025), false},
        {"a minimum of 2048 at 48 kHz", settings(48000, 2048, 0), false},
        {"a minimum of 1024 at 48 kHz", settings(48000, 1024, 0), true},
        {"a forced rate counts over the clock's rate", settings(48000, 32, 1024, 44100), true},
        {"a forced lower rate lengthens the period", settings(48000, 32, 1024, 32000), false},
        {"settings not read", pipewire_clock{}, false},
        {"no rate", settings(0, 32, 0), false},
    };
    for (const keep_up_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(device_keeps_up(c.clock, 1024, 44100), c.keeps_up);
    }
}

} // namespace
