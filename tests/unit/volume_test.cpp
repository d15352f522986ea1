// Gain and clipping of converted blocks.
#include "common/player_actions.h"
#include "playback/volume.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct gain_case {
    const char* name;
    float gain;
    std::vector<int16_t> in;
    std::vector<int16_t> out;
};

TEST(apply_volume, scales_clips_and_truncates) {
    // Chosen for its rounding: the float nearest 0.9 lies just below it, so 10 times it is
    // 8.9999998 in double and truncates to 8, while the single-precision product rounds to 9
    // first.
    const float one_step_below_one = volume_step_down(1.0f);
    const gain_case cases[] = {
        {"unity", 1.0f, {0, 1, -1, 32767, -32768, 12345}, {0, 1, -1, 32767, -32768, 12345}},
        {"double clips at both ends",
         2.0f,
         {16383, 16384, -16384, -16385, 100, -100, 32767, -32768},
         {32766, 32767, -32768, -32768, 200, -200, 32767, -32768}},
        {"half truncates toward zero", 0.5f, {-3, 3, -1, 1, 32767}, {-1, 1, 0, 0, 16383}},
        {"zero is silence", 0.0f, {32767, -32768, 5}, {0, 0, 0}},
        {"single-precision product", one_step_below_one, {10, -10}, {9, -9}},
    };
    for (const gain_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The gain is applied in place, so each case works on a copy of its const input.
        std::vector<int16_t> values = c.in;
        apply_volume(values.data(), values.size(), c.gain);
        EXPECT_EQ(values, c.out);
    }
}

TEST(apply_volume, touches_only_the_given_count) {
    std::vector<int16_t> values = {100, 100, 100};
    // The count is in samples, not bytes or frames: 2 silences the first two values and the third
    // keeps its 100.
    apply_volume(values.data(), 2, 0.0f);
    EXPECT_EQ(values, (std::vector<int16_t>{0, 0, 100}));
}

} // namespace
