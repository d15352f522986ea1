// What the disk driver played, judged: sound, pitch, holes and the keys' effect, over
// interleaved stereo s16 samples counted in frames.
#pragma once
#include "player_process.h"

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

// Audio analysis over interleaved stereo s16 samples, in sample frames.
constexpr int output_rate = 44100;
// First frame whose absolute value on either channel exceeds `threshold`, or npos.
size_t first_sound(const std::vector<int16_t>& samples, int threshold = 200, size_t from = 0);
// Pitch of channel `channel` over [from, from + frames) from its zero crossings, gaps left out;
// also fails the current test when the window holds more quiet than `quiet_ceiling` (a stutter).
double frequency(const std::vector<int16_t>& samples, int channel, size_t from, size_t frames);
// The largest share of quiet (runs of 64 frames or more within +-16 on `channel`) in any
// `quiet_span` frames of [from, from + frames). A device that ran dry once on a loaded machine
// stays under the ceiling (40 ms in 0.4 s); a player that drops 50 ms every second does not.
constexpr size_t quiet_span = output_rate * 2 / 5;
constexpr double quiet_ceiling = 0.10;
double quiet_share(const std::vector<int16_t>& samples, int channel, size_t from, size_t frames);
// Largest absolute value of channel `channel` over [from, from + frames).
int peak(const std::vector<int16_t>& samples, int channel, size_t from, size_t frames);
size_t frame_count(const std::vector<int16_t>& samples);
// Last frame whose absolute value on either channel exceeds `threshold`, or npos.
size_t last_sound(const std::vector<int16_t>& samples, int threshold = 200);
// Largest difference between neighbouring values of channel `channel` over
// [from, from + frames): a click or a gap in a steady tone shows as a jump.
int largest_step(const std::vector<int16_t>& samples, int channel, size_t from, size_t frames);
// First frame from `from` on where a window of `window` frames holds a tone of `hertz`
// (within `tolerance` hertz) louder than `min_peak` on both channels, and no more quiet than
// `quiet_ceiling`, or npos.
size_t find_tone(const std::vector<int16_t>& samples, double hertz, size_t from = 0,
                 double tolerance = 3.0, int min_peak = 1000, size_t window = 4410);
// Waits until the disk driver has written `seconds` of audio after the first sound.
bool wait_sound_for(const player& p, double seconds, duration timeout = 30s);
// Waits until the disk driver has written `frames` sample frames in all.
bool wait_frames(player& p, size_t frames, duration timeout = 30s);
// Waits for the first sound of `p`; its frame, or npos on timeout.
size_t wait_first_sound(player& p, duration timeout = 30s);
// Waits until `p` plays a tone of `hertz` (find_tone) from frame `from` on; its first frame, or
// npos on timeout.
size_t wait_tone(player& p, double hertz, size_t from = 0, duration timeout = 30s);
// Checks a tone of `hertz` over [from, from + frames) on both channels: within 2 Hz, peaks
// above 2000.
void expect_tone(const std::vector<int16_t>& audio, size_t from, size_t frames, double hertz);

// A key's effect (volume, pause) is heard within this much audio after the key has acted: the
// queue bound of 0.2 s, a block being converted, the device buffer of 1024 frames and a margin.
constexpr size_t key_effect_frames = output_rate * 45 / 100;

// Runs of at least `min_frames` frames over [from, from + frames) in which channel `channel`
// stays within +-`level` (0: exact zeros): each a hole in a steady tone.
struct quiet_run {
    size_t start = 0, frames = 0;
};
std::vector<quiet_run> quiet_runs(const std::vector<int16_t>& samples, int channel, size_t from,
                                  size_t frames, int level, size_t min_frames);

// Checks on a playing `p` (a terminal as input) whose tone is `hertz`: the volume taken to 0.0
// is silent, and back at 1.0 the tone returns, pause is silent and resume plays on, each within
// `key_effect_frames` of the moment the key's line is on the screen.
void expect_keys_act_within_bound(player& p, double hertz);

// Waits until `p` has played its tone of `hertz` for a while and checks it at its pitch on both
// channels, then quits in order (quit_in_order).
void expect_tone_then_quit(player& p, double hertz);

} // namespace e2e
