// The server-side buffer asked of the PulseAudio client library, and the user's own choice.
#include "playback/audio_output.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// The rows share the environment of the process, so each one first puts the variable in its
// starting state.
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
        // Stops here on null, since comparing a null pointer with a std::string is undefined.
        ASSERT_NE(value, nullptr);
        // Compares the characters, not the pointers, because c.after is a std::string.
        EXPECT_EQ(value, c.after);
    }
    // Keeps the last row's value from reaching tests that run later in the same process.
    unsetenv("PULSE_LATENCY_MSEC");
}

} // namespace
