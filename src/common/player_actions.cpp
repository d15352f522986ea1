#include "common/player_actions.h"

#include "common/player_controls.h"
#include "common/status_display.h"

#include <cmath>

float limited_volume(double volume) {
    return static_cast<float>(std::fmin(std::fmax(volume, double{volume_min}), double{volume_max}));
}

// The step is taken in single precision, as the gain is stored: ten steps from 1.0 end a
// little past either end of the range, and the limit makes them 0.0 and 2.0 exactly.
float volume_step_up(float volume) {
    return limited_volume(volume + volume_step);
}

float volume_step_down(float volume) {
    return limited_volume(volume - volume_step);
}

void toggle_pause(player_controls& controls, FILE* out) {
    bool paused = !controls.paused.load(std::memory_order_relaxed);
    controls.paused.store(paused, std::memory_order_relaxed);
    print_player_state(paused, out);
}

void set_pause(player_controls& controls, bool paused, FILE* out) {
    if (controls.paused.load(std::memory_order_relaxed) != paused) {
        toggle_pause(controls, out);
    }
}

void step_volume(player_controls& controls, bool up, FILE* out) {
    float now = controls.volume.load(std::memory_order_relaxed);
    float volume = up ? volume_step_up(now) : volume_step_down(now);
    controls.volume.store(volume, std::memory_order_relaxed);
    draw_volume_bar(volume, out);
}

void set_volume(player_controls& controls, double wanted, FILE* out) {
    float volume = limited_volume(wanted);
    if (volume != controls.volume.load(std::memory_order_relaxed)) {
        controls.volume.store(volume, std::memory_order_relaxed);
        draw_volume_bar(volume, out);
    }
}

void request_quit(player_controls& controls) {
    controls.running.store(false, std::memory_order_relaxed);
}
