// The control values shared by the keyboard thread and the playback loop.
#pragma once

#include <atomic>

// The gain's range and the step of one volume key; the bar spans the range.
constexpr float volume_min = 0.0f;
constexpr float volume_max = 2.0f;
constexpr float volume_step = 0.1f;

// Each field is atomic on its own; no value is published through another, so relaxed
// loads and stores are enough.
struct player_controls {
    // Written by the keyboard thread ("q") and by the run sequence when the input cannot be
    // opened; read by the playback loop before every pass and by the keyboard thread.
    std::atomic<bool> running{true};
    // Written only by the keyboard thread; read by the playback loop at the start of a pass.
    std::atomic<bool> paused{false};
    // Gain from `volume_min` to `volume_max`, written only by the keyboard thread, already limited;
    // read by the playback loop once per converted block.
    std::atomic<float> volume{1.0f};
};

// The one process-wide record.
extern player_controls controls;
