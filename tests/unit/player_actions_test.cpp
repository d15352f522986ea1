// The actions that the keys and the desktop bus share: what each changes and what it prints.
#include "captured_output.h"
#include "common/player_actions.h"
#include "common/player_controls.h"
#include "common/status_display.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

TEST(limited_volume, keeps_the_range_and_nothing_else) {
    const double infinity = std::numeric_limits<double>::infinity();
    struct limit_case {
        double wanted;
        float volume;
    } cases[] = {
        {0.0, 0.0f},   {0.5, 0.5f},      {1.1, 1.1f},          {2.0, 2.0f},
        {-0.01, 0.0f}, {-1.0, 0.0f},     {-infinity, 0.0f},    {2.0000001, 2.0f},
        {5.0, 2.0f},   {infinity, 2.0f}, {std::nan(""), 0.0f},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.wanted);
        EXPECT_EQ(limited_volume(c.wanted), c.volume);
    }
}

// One step of a sequence: the action, what it prints, and the controls after it.
struct action_step {
    const char* name;
    std::function<void(player_controls&, FILE*)> act;
    std::string printed;
    bool paused;
    float volume;
};

void run_steps(const std::vector<action_step>& steps) {
    player_controls controls;
    for (const action_step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(printed_by([&](FILE* out) { step.act(controls, out); }), step.printed);
        EXPECT_EQ(controls.paused.load(), step.paused);
        EXPECT_EQ(controls.volume.load(), step.volume);
        EXPECT_TRUE(controls.running.load());
    }
}

const std::string paused_line = "\nPlayer: PAUSADO\n";
const std::string playing_line = "\nPlayer: TOCANDO\n";

TEST(pause_actions, setting_the_pause_prints_only_a_change_and_toggling_always_does) {
    auto set = [](bool paused) {
        return [paused](player_controls& c, FILE* out) { set_pause(c, paused, out); };
    };
    auto toggle = [](player_controls& c, FILE* out) { toggle_pause(c, out); };
    run_steps({
        {"resume while playing", set(false), "", false, 1.0f},
        {"pause", set(true), paused_line, true, 1.0f},
        {"pause while paused", set(true), "", true, 1.0f},
        {"toggle to playing", toggle, playing_line, false, 1.0f},
        {"toggle to paused", toggle, paused_line, true, 1.0f},
        {"resume", set(false), playing_line, false, 1.0f},
        {"resume again", set(false), "", false, 1.0f},
    });
}

TEST(volume_actions, steps_draw_at_the_limits_and_a_set_value_only_when_it_changes) {
    auto step = [](bool up) {
        return [up](player_controls& c, FILE* out) { step_volume(c, up, out); };
    };
    auto set = [](double wanted) {
        return [wanted](player_controls& c, FILE* out) { set_volume(c, wanted, out); };
    };
    run_steps({
        {"one step up", step(true), format_volume_bar(1.1f), false, 1.1f},
        {"set to what one step gave", set(1.1), "", false, 1.1f},
        {"set past the top", set(5.0), format_volume_bar(2.0f), false, 2.0f},
        {"a step up at the top", step(true), format_volume_bar(2.0f), false, 2.0f},
        {"set to the top", set(2.0), "", false, 2.0f},
        {"one step down from the top", step(false), format_volume_bar(1.9f), false, 1.9f},
        {"set below the bottom", set(-1.0), format_volume_bar(0.0f), false, 0.0f},
        {"a step down at the bottom", step(false), format_volume_bar(0.0f), false, 0.0f},
        {"set below the bottom again", set(-0.5), "", false, 0.0f},
        {"set within the range", set(0.5), format_volume_bar(0.5f), false, 0.5f},
    });
}

TEST(quit_action, clears_running_only_and_prints_nothing) {
    for (bool paused : {false, true}) {
        SCOPED_TRACE(paused);
        player_controls controls;
        controls.paused.store(paused);
        controls.volume.store(0.3f);
        EXPECT_EQ(printed_by([&](FILE*) { request_quit(controls); }), "");
        EXPECT_FALSE(controls.running.load());
        EXPECT_EQ(controls.paused.load(), paused);
        EXPECT_EQ(controls.volume.load(), 0.3f);
    }
}

} // namespace
