// The choice of sound server: whether a device buffer keeps up with the period a PipeWire
// graph's clock settings give, what the user's variables rule out, and the server-side buffer
// asked of the PulseAudio client library.
#include "playback/sound_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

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

TEST(prepare_sound_server_buffer, asks_for_100_ms_unless_the_user_chose) {
    const struct {
        const char* name;
        std::optional<std::string> before;
        std::string after;
    } cases[] = {
        {"unset", std::nullopt, "100"},
        {"the user's value", "30", "30"},
        {"empty, still the user's", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before) {
            setenv("PULSE_LATENCY_MSEC", c.before->c_str(), 1);
        } else {
            unsetenv("PULSE_LATENCY_MSEC");
        }
        prepare_sound_server_buffer();
        const char* value = getenv("PULSE_LATENCY_MSEC");
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value, c.after);
    }
    unsetenv("PULSE_LATENCY_MSEC");
}

// Each of these variables is the user's choice, and the PipeWire backend is not tried; the
// clock is not even read.
TEST(pipewire_suits, never_over_a_variable_of_the_user) {
    for (const char* variable : {"SDL_AUDIODRIVER", "PIPEWIRE_LATENCY", "PIPEWIRE_QUANTUM"}) {
        SCOPED_TRACE(variable);
        for (const char* value : {"", "pulseaudio", "256/48000"}) {
            SCOPED_TRACE(value);
            setenv(variable, value, 1);
            EXPECT_FALSE(pipewire_suits(1024, 44100));
            unsetenv(variable);
        }
    }
}

} // namespace
