// The slowdown between the reserve and the gain: when it is used, that a tone keeps its pitch
// through it, that its switches leave no discontinuity, and that the plain path afterwards
// gives the input's samples again.
#include "playback/audio_reserve.h"
#include "playback/tempo_stretch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

constexpr double tone_hertz = 440;
constexpr double tone_amplitude = 12000;

// `frames` frames of a tone of `hertz` on both channels, from frame `first` of it.
std::vector<int16_t> tone(size_t first, size_t frames, double hertz = tone_hertz) {
    std::vector<int16_t> samples(frames * output_channels);
    for (size_t i = 0; i < frames; i++) {
        double phase = 2 * M_PI * hertz * double(first + i) / output_rate;
        auto value = static_cast<int16_t>(std::lrint(tone_amplitude * std::sin(phase)));
        samples[i * output_channels] = samples[i * output_channels + 1] = value;
    }
    return samples;
}

// The largest residual of a sine predictor over channel 0 of [from, from + frames) of
// `samples`: a steady tone of `hertz` gives x[n] = 2 cos(w) x[n-1] - x[n-2], up to the rounding
// of its samples and its slow changes of level; a cut, a repeat or a click shows as a jump.
double largest_residual(const std::vector<int16_t>& samples, size_t from, size_t frames,
                        double hertz = tone_hertz) {
    double twice_cos = 2 * std::cos(2 * M_PI * hertz / output_rate);
    double largest = 0;
    for (size_t n = std::max<size_t>(from, 2); n < from + frames; n++) {
        double predicted =
            twice_cos * samples[(n - 1) * output_channels] - samples[(n - 2) * output_channels];
        largest = std::max(largest, std::fabs(samples[n * output_channels] - predicted));
    }
    return largest;
}

// A sine predictor's residual stays within this at every switch: a few times the rounding of
// the samples (3 at most for a steady tone), far below what a cut of 3 frames gives.
constexpr double residual_ceiling = 30;

// Pitch of channel 0 over [from, from + frames) of `samples`, from its rising zero crossings.
double pitch(const std::vector<int16_t>& samples, size_t from, size_t frames) {
    double first = -1, last = -1;
    int periods = -1;
    for (size_t n = from + 1; n < from + frames; n++) {
        double a = samples[(n - 1) * output_channels], b = samples[n * output_channels];
        if (a < 0 && b >= 0) {
            last = double(n - 1) + a / (a - b);
            if (first < 0) {
                first = last;
            }
            periods++;
        }
    }
    return periods > 0 ? periods * output_rate / (last - first) : 0;
}

size_t frame_count_of(const std::vector<int16_t>& samples) {
    return samples.size() / output_channels;
}

// The player's path, as the loop runs it, with a reserve fed a tone in real time.
struct path_under_test {
    audio_reserve reserve;
    tempo_stretch stretch;
    size_t input_frames = 0; // of the tone pushed so far
    std::vector<int16_t> played;

    path_under_test() { reset_reserve(&reserve, reserve_most_frames + 48000); }

    void arrive(size_t frames) {
        std::vector<int16_t> more = tone(input_frames, frames);
        reserve_push(&reserve, more.data(), frames);
        input_frames += frames;
    }

    // Plays `frames` frames on the path `stretched`, splicing at a change, in feeds of 10 ms.
    void play(size_t frames, bool stretched) {
        std::vector<int16_t> out(441 * output_channels);
        for (size_t done = 0; done < frames; done += 441) {
            arrive(441);
            if (stretched && !stretch.stretching) {
                start_stretch(&stretch);
            }
            size_t made = 0;
            if (!stretched && stretch.stretching) {
                made = end_stretch(&stretch, &reserve, out.data(), 441);
            }
            if (stretch.stretching) {
                made += stretch_output(&stretch, &reserve, out.data() + made * output_channels,
                                       441 - made);
            } else {
                int16_t* run = nullptr;
                while (made < 441) {
                    size_t got = pending_front(&stretch, &run, 441 - made);
                    bool from_pending = got > 0;
                    if (!from_pending) {
                        got = reserve_front(&reserve, &run, 441 - made);
                    }
                    ASSERT_GT(got, 0u);
                    std::copy_n(run, got * output_channels, out.data() + made * output_channels);
                    from_pending ? pending_pop(&stretch, got) : reserve_pop(&reserve, got);
                    made += got;
                }
            }
            played.insert(played.end(), out.begin(), out.begin() + made * output_channels);
        }
    }
};

TEST(tempo_stretch, stretches_a_stream_in_real_time_below_its_target_until_it_holds_it) {
    const size_t target = reserve_target_frames;
    struct tempo_case {
        const char* name;
        bool eligible, stretching;
        size_t held;
        bool wanted;
    };
    const tempo_case cases[] = {
        {"a file, a burst or HLS: never", false, false, 0, false},
        {"never, even while far below", false, true, target / 10, false},
        {"just started on the small start", true, false, reserve_small_start_frames, true},
        {"a read's worth below the target: not yet", true, false, target - 4410, false},
        {"the gap below the target", true, false, target - stretch_resume_gap_frames, true},
        {"while stretching, up to the target", true, true, target - 1, true},
        {"the target reached", true, true, target, false},
        {"above the target", true, false, target + 4410, false},
    };
    for (const tempo_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stretch_wanted({c.eligible, c.stretching, c.held, target}), c.wanted);
    }
    EXPECT_GE(stretch_tempo, 0.95);
    EXPECT_LE((target - reserve_small_start_frames) / (1 - stretch_tempo), 40.0 * output_rate)
        << "the target is reached within 40 s of the first sound";
}

TEST(tempo_stretch, a_tone_keeps_its_pitch_and_the_switches_leave_no_discontinuity) {
    path_under_test path;
    path.arrive(reserve_small_start_frames);
    path.play(output_rate, false);
    size_t switched_on = frame_count_of(path.played);
    path.play(3 * output_rate, true);
    size_t switched_off = frame_count_of(path.played);
    path.play(output_rate, false);

    // The stretch plays the input slower: it held back what the reserve gained.
    double gained = double(path.reserve.frames + stretch_held_frames(path.stretch)) -
                    reserve_small_start_frames;
    EXPECT_NEAR(gained / (3 * output_rate), 1 - stretch_tempo, 0.01);
    double stretched_pitch = pitch(path.played, switched_on + 4410, 2 * output_rate);
    EXPECT_NEAR(stretched_pitch / tone_hertz, 1.0, 0.001) << stretched_pitch << " Hz";
    for (size_t at : {switched_on, switched_off}) {
        SCOPED_TRACE(at == switched_on ? "stretch on" : "stretch off");
        EXPECT_LE(largest_residual(path.played, at - 2205, splice_frames + 4410), residual_ceiling);
    }
    EXPECT_LE(largest_residual(path.played, 2, frame_count_of(path.played) - 2), residual_ceiling)
        << "nowhere in the whole run";
}

TEST(tempo_stretch, the_residual_check_sees_a_cut_of_3_frames) {
    std::vector<int16_t> cut = tone(0, output_rate / 10);
    std::vector<int16_t> after = tone(output_rate / 10 + 3, output_rate / 10);
    cut.insert(cut.end(), after.begin(), after.end());
    EXPECT_LE(largest_residual(cut, 2, output_rate / 10 - 2), residual_ceiling) << "before it";
    EXPECT_GT(largest_residual(cut, 2, output_rate / 5 - 2), 4 * residual_ceiling);
}

TEST(tempo_stretch, after_the_stretch_the_plain_path_gives_the_input_sample_for_sample) {
    path_under_test path;
    path.arrive(reserve_small_start_frames);
    path.play(output_rate, true);
    size_t switched_off = frame_count_of(path.played);
    path.play(output_rate, false);
    // Once the cross-fade is over, every frame is the input's next one: find where the first
    // frame after it lies in the input (a tone repeats each period, so match a long run).
    size_t from = switched_off + splice_frames;
    size_t frames = frame_count_of(path.played) - from;
    std::vector<int16_t> input = tone(0, path.input_frames);
    bool found = false;
    for (size_t offset = 0; offset + frames <= path.input_frames && !found; offset++) {
        found = std::equal(path.played.begin() + from * output_channels, path.played.end(),
                           input.begin() + offset * output_channels);
    }
    EXPECT_TRUE(found) << "the plain path's frames are not the input's, one after the other";
}

TEST(tempo_stretch, the_engine_is_fed_in_small_blocks_and_holds_little) {
    path_under_test path;
    path.arrive(output_rate);
    start_stretch(&path.stretch);
    std::vector<int16_t> out(441 * output_channels);
    size_t made = stretch_output(&path.stretch, &path.reserve, out.data(), 441);
    EXPECT_EQ(made, 441u);
    size_t taken = output_rate - path.reserve.frames;
    EXPECT_LE(taken, size_t(output_rate / 8)) << "the first output took that much input";
}

TEST(tempo_stretch, the_best_match_is_the_place_of_the_run_nearest_the_estimate) {
    std::vector<int16_t> from = tone(0, 8192, 1000);
    std::vector<int16_t> to = tone(3000, 1024, 1000);
    size_t offset = best_match_offset(from.data(), 8192, to.data(), 1024, 2990);
    EXPECT_EQ(offset, 3000u);
    std::vector<int16_t> quiet(1024 * output_channels, 0);
    EXPECT_EQ(best_match_offset(from.data(), 8192, quiet.data(), 1024, 500), 500u)
        << "nothing to match: the estimate";
}

} // namespace
