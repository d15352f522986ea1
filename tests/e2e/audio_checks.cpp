// Audio analysis and the checks built on it.
#include "audio_checks.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace e2e {

namespace {

using clock = std::chrono::steady_clock;

} // namespace

// A frame is two values, left then right, so frame f sits at 2 * f and 2 * f + 1. An odd value at
// the end is left out: 7 values count as 3 frames.
size_t frame_count(const std::vector<int16_t>& samples) {
    return samples.size() / 2;
}

size_t first_sound(const std::vector<int16_t>& samples, int threshold, size_t from) {
    for (size_t f = from; f < frame_count(samples); f++) {
        if (std::abs(samples[2 * f]) > threshold || std::abs(samples[2 * f + 1]) > threshold) {
            return f;
        }
    }
    return std::string::npos;
}

size_t last_sound(const std::vector<int16_t>& samples, int threshold) {
    // The test comes before the decrement, so the body sees the last frame first and frame 0 last,
    // and empty audio never enters it.
    for (size_t f = frame_count(samples); f-- > 0;) {
        if (std::abs(samples[2 * f]) > threshold || std::abs(samples[2 * f + 1]) > threshold) {
            return f;
        }
    }
    return std::string::npos;
}

int largest_step(const std::vector<int16_t>& samples, int channel, size_t from, size_t frames) {
    size_t end = std::min(frame_count(samples), from + frames);
    int largest = 0;
    // Starts one frame in, so that each step lies wholly inside the window; the jump from the
    // frame before `from` is not counted, and fewer than two frames give 0.
    for (size_t f = from + 1; f < end; f++) {
        int step = samples[2 * f + channel] - samples[2 * (f - 1) + channel];
        largest = std::max(largest, std::abs(step));
    }
    return largest;
}

namespace {

// Declared early for find_tone, which must not use frequency(): that one fails the current test on
// a window with too much quiet, while a search has to pass over such windows.
double crossing_frequency(const std::vector<int16_t>& samples, int channel, size_t from,
                          size_t frames);

} // namespace

size_t find_tone(const std::vector<int16_t>& samples, double hertz, size_t from, double tolerance,
                 int min_peak, size_t window) {
    // Windows overlap by three quarters: the default 4410 moves on by 1102 frames, so the result
    // is the start of a matching window, not the exact frame where the tone sets in. A window
    // below 4 frames would make the step 0.
    for (size_t f = from; f + window <= frame_count(samples); f += window / 4) {
        bool found = true;
        for (int channel : {0, 1}) {
            found = found && peak(samples, channel, f, window) > min_peak &&
                    quiet_share(samples, channel, f, window) <= quiet_ceiling &&
                    std::abs(crossing_frequency(samples, channel, f, window) - hertz) <= tolerance;
        }
        if (found) {
            return f;
        }
    }
    return std::string::npos;
}

bool wait_sound_for(const player& p, double seconds, duration timeout) {
    auto deadline = clock::now() + timeout;
    auto needed = static_cast<size_t>(seconds * output_rate);
    for (;;) {
        std::vector<int16_t> audio = p.samples();
        size_t start = first_sound(audio);
        // The time is counted from the first sound, not from the start of the output: 0.8 s needs
        // 35280 frames beyond `start`.
        if (start != std::string::npos && frame_count(audio) >= start + needed) {
            return true;
        }
        if (clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
}

// Values within this distance of zero count as quiet, in runs of at least `quiet_run_frames`.
constexpr int quiet_level = 16;
// 64 frames are about 1.5 ms. A 440 Hz tone with a peak of 2000 moves by some 125 per frame near
// zero, so its own crossings do not make a quiet run.
constexpr size_t quiet_run_frames = 64;

double quiet_share(const std::vector<int16_t>& samples, int channel, size_t from, size_t frames) {
    size_t end = std::min(frame_count(samples), from + frames);
    // An empty window would leave a span of 0 to divide by below.
    if (end <= from) {
        return 0;
    }
    // Marks every frame that belongs to a long enough quiet run, then slides the span over the
    // marks.
    std::vector<char> quiet(end - from, 0);
    for (const quiet_run& run :
         quiet_runs(samples, channel, from, frames, quiet_level, quiet_run_frames)) {
        std::fill(quiet.begin() + static_cast<long>(run.start - from),
                  quiet.begin() + static_cast<long>(run.start - from + run.frames), 1);
    }
    size_t span = std::min(quiet_span, end - from);
    size_t in_span = 0, most = 0;
    // The first positions cover less than a full span, which is harmless: their counts only grow
    // until the span is full. With the full span of 17640 frames, a single hole of 50 ms is 2205
    // frames, a share of 0.125.
    for (size_t i = 0; i < quiet.size(); i++) {
        in_span += quiet[i];
        if (i >= span) {
            in_span -= quiet[i - span];
        }
        most = std::max(most, in_span);
    }
    return static_cast<double>(most) / static_cast<double>(span);
}

double frequency(const std::vector<int16_t>& samples, int channel, size_t from, size_t frames) {
    double share = quiet_share(samples, channel, from, frames);
    // A failed EXPECT does not return, so the caller still gets the pitch.
    EXPECT_LE(share, quiet_ceiling)
        << "the sound drops out: channel " << channel << " is quiet for " << share * 100
        << " % of the worst " << std::min(quiet_span, frames) * 1000 / output_rate
        << " ms of the window of frames " << from << " to " << from + frames
        << ", above the ceiling of " << quiet_ceiling * 100 << " % (a stutter, not a pitch error)";
    return crossing_frequency(samples, channel, from, frames);
}

namespace {

double crossing_frequency(const std::vector<int16_t>& samples, int channel, size_t from,
                          size_t frames) {
    size_t end = std::min(frame_count(samples), from + frames);
    if (end <= from + 1) {
        return 0;
    }
    // Rising zero crossings, interpolated, counted over the stretches of sound between gaps:
    // when the device runs dry for a moment on a loaded machine, the silence it plays is left
    // out of the time, so that a gap does not read as a lower pitch.
    double time = 0;
    // Counts whole periods between crossings, not the crossings themselves: the first crossing of
    // a stretch only opens it.
    int crossings = 0;
    double first = -1, last = -1;
    int stretch_crossings = 0;
    size_t quiet_run = 0;
    // Adds the stretch from its first to its last crossing. One with a single crossing holds no
    // full period and adds neither time nor count.
    auto close_stretch = [&] {
        if (stretch_crossings > 0) {
            time += last - first;
            crossings += stretch_crossings;
        }
        first = last = -1;
        stretch_crossings = 0;
    };
    for (size_t f = from + 1; f < end; f++) {
        int a = samples[2 * (f - 1) + channel], b = samples[2 * f + channel];
        if (std::abs(b) <= quiet_level) {
            // Equality closes the stretch once, at the 64th quiet frame; after that, crossings are
            // ignored until a value beyond the quiet level resets the run.
            if (++quiet_run == quiet_run_frames) {
                close_stretch();
            }
        } else {
            quiet_run = 0;
        }
        if (a < 0 && b >= 0 && quiet_run < quiet_run_frames) {
            // Places the crossing between the two frames: -30 at frame 100 and 10 at frame 101
            // give 100.75. The divisor is positive because a < 0 <= b.
            double at = static_cast<double>(f - 1) + static_cast<double>(-a) / (b - a);
            if (first < 0) {
                first = at;
            } else {
                stretch_crossings++;
            }
            last = at;
        }
    }
    close_stretch();
    if (crossings < 1) {
        return 0;
    }
    // For 440 Hz, 43 periods take about 4309.8 frames, and 43 * 44100 / 4309.8 gives 440 again.
    return crossings * output_rate / time;
}

} // namespace

int peak(const std::vector<int16_t>& samples, int channel, size_t from, size_t frames) {
    size_t end = std::min(frame_count(samples), from + frames);
    int largest = 0;
    for (size_t f = from; f < end; f++) {
        // Worked out as int, since the absolute value of -32768 does not fit in int16_t.
        largest = std::max(largest, std::abs(static_cast<int>(samples[2 * f + channel])));
    }
    return largest;
}

std::vector<quiet_run> quiet_runs(const std::vector<int16_t>& samples, int channel, size_t from,
                                  size_t frames, int level, size_t min_frames) {
    std::vector<quiet_run> runs;
    size_t end = std::min(frame_count(samples), from + frames);
    size_t run = 0;
    // Runs one step past the last frame, without reading a sample there, so that a run reaching
    // the end of the window is recorded too.
    for (size_t f = from; f <= end; f++) {
        if (f < end && std::abs(samples[2 * f + channel]) <= level) {
            run++;
            continue;
        }
        if (run >= min_frames) {
            // Here f is the first frame after the run: quiet in frames 10 to 73 is stored at f =
            // 74 as start 10, 64 frames.
            runs.push_back({f - run, run});
        }
        run = 0;
    }
    return runs;
}

bool wait_frames(player& p, size_t frames, duration timeout) {
    // Four bytes per frame: two channels of 16 bits.
    return p.wait_audio_bytes(frames * 4, timeout);
}

size_t wait_first_sound(player& p, duration timeout) {
    auto deadline = clock::now() + timeout;
    for (;;) {
        size_t start = first_sound(p.samples());
        // The samples are looked at before the clock, so even a timeout of zero gets one look; on
        // timeout `start` is already npos.
        if (start != std::string::npos || clock::now() >= deadline) {
            return start;
        }
        p.pump(20ms);
    }
}

size_t wait_tone(player& p, double hertz, size_t from, duration timeout) {
    auto deadline = clock::now() + timeout;
    // The clock is checked first here, and each round searches again from `from`, because a window
    // may have been incomplete the last time.
    while (clock::now() < deadline) {
        size_t at = find_tone(p.samples(), hertz, from);
        if (at != std::string::npos) {
            return at;
        }
        p.pump(100ms);
    }
    return std::string::npos;
}

void expect_tone(const std::vector<int16_t>& audio, size_t from, size_t frames, double hertz) {
    for (int channel : {0, 1}) {
        SCOPED_TRACE(channel == 0 ? "left" : "right");
        EXPECT_NEAR(frequency(audio, channel, from, frames), hertz, 2.0);
        EXPECT_GT(peak(audio, channel, from, frames), 2000);
    }
}

namespace {

void expect_silent_after(player& p, size_t acted, size_t frames, const char* what) {
    // A failed ASSERT leaves only this helper; the caller goes on to its next step.
    ASSERT_TRUE(p.wait_audio_bytes((acted + key_effect_frames + frames) * 4, 20s));
    std::vector<int16_t> audio = p.samples();
    for (int channel : {0, 1}) {
        EXPECT_EQ(peak(audio, channel, acted + key_effect_frames, frames), 0)
            << "channel " << channel << ": still heard 0.45 s after " << what;
    }
}

void expect_back_after(player& p, size_t pressed, double hertz, const char* what) {
    const size_t half_second = output_rate / 2;
    ASSERT_TRUE(p.wait_audio_bytes((pressed + key_effect_frames + half_second) * 4, 20s));
    std::vector<int16_t> audio = p.samples();
    // Searching from the key press finds the return only because the output was silent by then,
    // which expect_silent_after checks beforehand.
    size_t back = first_sound(audio, 200, pressed);
    ASSERT_NE(back, std::string::npos);
    EXPECT_LT(back, pressed + key_effect_frames) << what << " came late";
    expect_tone(audio, pressed + key_effect_frames, half_second, hertz);
}

} // namespace

void expect_keys_act_within_bound(player& p, double hertz) {
    p.send("----------");
    ASSERT_TRUE(p.wait_stdout("] 0.0"));
    expect_silent_after(p, p.audio_bytes() / 4, output_rate / 2, "the volume reached 0.0");
    // Taken before the keys are sent, so the bound covers the whole way from key press to sound.
    size_t pressed = p.audio_bytes() / 4;
    p.send("++++++++++");
    expect_back_after(p, pressed, hertz, "the volume");

    p.send("p");
    ASSERT_TRUE(p.wait_stdout("PAUSADO"));
    expect_silent_after(p, p.audio_bytes() / 4, output_rate, "the pause");
    pressed = p.audio_bytes() / 4;
    p.send("p");
    ASSERT_TRUE(p.wait_stdout("TOCANDO"));
    expect_back_after(p, pressed, hertz, "playback after the resume");
}

void expect_tone_then_quit(player& p, double hertz) {
    ASSERT_TRUE(wait_sound_for(p, 0.8, 20s)) << p.errors();
    std::vector<int16_t> audio = p.samples();
    size_t start = first_sound(audio);
    // Skips the first 0.1 s of sound and measures the next 0.5 s, which ends 0.2 s before the 0.8
    // s waited for above.
    expect_tone(audio, start + output_rate / 10, output_rate / 2, hertz);
    quit_in_order(p);
}

} // namespace e2e
