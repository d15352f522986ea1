/*
 * Slows a stream by running it through SoundTouch and joins it back to the unstretched input.
 * start_stretch must run before stretch_output or end_stretch, since both use the engine without a
 * check. Input flows from pending, then from the reserve, through feed_engine_block into the
 * engine and also into history. end_stretch looks up in that history where the engine's output had
 * got to, cross-fades there and leaves the rest in pending, which has to be played through
 * pending_front and pending_pop before the reserve continues.
 */
#include "playback/tempo_stretch.h"

#include "playback/audio_reserve.h"

#include <soundtouch/SoundTouch.h>

#include <algorithm>
#include <cmath>

namespace {

float to_engine(int16_t sample) {
    return static_cast<float>(sample) / 32768.0f;
}

int16_t from_engine(float sample) {
    // Stretched audio can overshoot full scale, and 1.0 itself becomes 32768, so the value is
    // clamped before the narrowing cast.
    return static_cast<int16_t>(std::clamp(std::lrint(sample * 32768.0f), -32768L, 32767L));
}

size_t pending_frames(const tempo_stretch& stretch) {
    // pending_first must not pass the number of frames in pending, or this unsigned difference
    // would wrap.
    return stretch.pending.size() / output_channels - stretch.pending_first;
}

// Keeps the last `splice_history_frames` frames given to the engine.
void remember_input(tempo_stretch* stretch, const int16_t* samples, size_t frames) {
    std::vector<int16_t>& history = stretch->history;
    history.insert(history.end(), samples, samples + frames * output_channels);
    size_t kept = splice_history_frames * output_channels;
    if (history.size() > kept) {
        history.erase(history.begin(), history.end() - static_cast<ptrdiff_t>(kept));
    }
}

// Gives the engine one block of input, pending first, then the reserve's. Returns its frames,
// 0 when there is none.
size_t feed_engine_block(tempo_stretch* stretch, audio_reserve* reserve) {
    int16_t input[stretch_block_frames * output_channels];
    size_t taken = 0;
    int16_t* run = nullptr;
    while (taken < stretch_block_frames) {
        size_t frames = pending_front(stretch, &run, stretch_block_frames - taken);
        bool from_pending = frames > 0;
        if (!from_pending) {
            frames = reserve_front(reserve, &run, stretch_block_frames - taken);
        }
        if (frames == 0) {
            break;
        }
        // The run is copied before the pop because pending_pop may clear the vector it points
        // into.
        std::copy_n(run, frames * output_channels, &input[taken * output_channels]);
        if (from_pending) {
            pending_pop(stretch, frames);
        } else {
            reserve_pop(reserve, frames);
        }
        taken += frames;
    }
    if (taken == 0) {
        return 0;
    }
    // History has to receive exactly what the engine gets: end_stretch counts back from its end to
    // find the engine's position.
    remember_input(stretch, input, taken);
    std::transform(input, input + taken * output_channels, stretch->block.begin(), to_engine);
    stretch->engine->putSamples(stretch->block.data(), static_cast<unsigned>(taken));
    return taken;
}

// The raised-cosine weight of the new signal at frame `i` of a cross-fade of `frames`.
double fade_in_weight(size_t i, size_t frames) {
    // The half-frame shift makes the curve symmetric: over 4 frames the weights are about 0.04,
    // 0.31, 0.69 and 0.96.
    return 0.5 -
           0.5 * std::cos(M_PI * (static_cast<double>(i) + 0.5) / static_cast<double>(frames));
}

} // namespace

void soundtouch_deleter::operator()(soundtouch::SoundTouch* engine) const {
    // Defined here because the header only declares SoundTouch, and delete needs the full type.
    delete engine;
}

bool stretch_wanted(const tempo_view& view) {
    if (!view.eligible || view.held_frames >= view.target_frames) {
        return false;
    }
    // Two thresholds keep the stretch from switching on and off near the target: with a 2 s target
    // it starts at 1.7 s or less and runs until 2 s. Adding the gap, not subtracting it, avoids an
    // unsigned wrap for a small target.
    return view.stretching || view.held_frames + stretch_resume_gap_frames <= view.target_frames;
}

size_t stretch_held_frames(const tempo_stretch& stretch) {
    size_t inside = stretch.stretching ? stretch.engine->numUnprocessedSamples() : 0;
    return pending_frames(stretch) + inside;
}

void start_stretch(tempo_stretch* stretch) {
    if (!stretch->engine) {
        stretch->engine.reset(new soundtouch::SoundTouch);
        stretch->engine->setSampleRate(output_rate);
        stretch->engine->setChannels(output_channels);
        stretch->block.resize(stretch_block_frames * output_channels);
    }
    stretch->engine->clear();
    stretch->engine->setTempo(stretch_tempo);
    // Pending is left alone: it is unplayed input and will be fed first.
    stretch->history.clear();
    stretch->stretching = true;
}

size_t stretch_output(tempo_stretch* stretch, audio_reserve* reserve, int16_t* out, size_t frames) {
    size_t written = 0;
    while (written < frames) {
        auto wanted = static_cast<unsigned>(std::min(frames - written, stretch_block_frames));
        // Ready output is drained first; more input is given only when none comes, and several
        // blocks may go in before anything comes out.
        unsigned got = stretch->engine->receiveSamples(stretch->block.data(), wanted);
        if (got > 0) {
            std::transform(stretch->block.begin(), stretch->block.begin() + got * output_channels,
                           out + written * output_channels, from_engine);
            written += got;
        } else if (feed_engine_block(stretch, reserve) == 0) {
            break;
        }
    }
    return written;
}

size_t end_stretch(tempo_stretch* stretch, audio_reserve* reserve, int16_t* out,
                   size_t max_frames) {
    size_t length = std::min(max_frames, splice_frames);
    std::vector<int16_t> stretched(length * output_channels);
    length = stretch_output(stretch, reserve, stretched.data(), length);
    // Where the engine's output had got to in its input: behind the input given by what it has
    // not worked through yet, what it holds ready and the frames just taken out.
    const std::vector<int16_t>& history = stretch->history;
    size_t history_frames = history.size() / output_channels;
    soundtouch::SoundTouch& engine = *stretch->engine;
    // Ready and taken frames are output, each worth 0.95 input frames: 3000 unprocessed, 976 ready
    // and 1024 taken put it 3000 + 2000 * 0.95 = 4900 frames behind.
    auto behind = static_cast<size_t>(engine.numUnprocessedSamples() +
                                      (engine.numSamples() + length) * stretch_tempo);
    size_t near = history_frames > behind ? history_frames - behind : 0;
    size_t offset = history_frames;
    if (length > 0 && history_frames >= length) {
        offset = best_match_offset(history.data(), history_frames, stretched.data(), length, near);
        for (size_t i = 0; i < length; i++) {
            double weight = fade_in_weight(i, length);
            for (size_t c = 0; c < output_channels; c++) {
                size_t at = i * output_channels + c;
                double mixed = stretched[at] * (1.0 - weight) +
                               history[(offset + i) * output_channels + c] * weight;
                out[at] = static_cast<int16_t>(std::clamp(std::lrint(mixed), -32768L, 32767L));
            }
        }
        // The faded frames are already in the output, so a match at 5000 over 1024 frames makes
        // pending start at history frame 6024.
        offset += length;
    } else {
        std::copy_n(stretched.data(), length * output_channels, out);
    }
    // The input after the joined place plays next, then what was pending anyway.
    std::vector<int16_t> pending(
        history.begin() +
            static_cast<ptrdiff_t>(std::min(offset, history_frames) * output_channels),
        history.end());
    // This leftover is newer than all of history, because the engine took its input from the front
    // of pending.
    pending.insert(pending.end(),
                   stretch->pending.begin() +
                       static_cast<ptrdiff_t>(stretch->pending_first * output_channels),
                   stretch->pending.end());
    stretch->pending.swap(pending);
    stretch->pending_first = 0;
    stretch->history.clear();
    engine.clear();
    stretch->stretching = false;
    return length;
}

size_t pending_front(tempo_stretch* stretch, int16_t** samples, size_t max_frames) {
    size_t frames = std::min(max_frames, pending_frames(*stretch));
    if (frames > 0) {
        *samples = &stretch->pending[stretch->pending_first * output_channels];
    }
    return frames;
}

void pending_pop(tempo_stretch* stretch, size_t frames) {
    // Only the index moves, which spares shifting the vector; the min keeps it within the frames
    // there are.
    stretch->pending_first += std::min(frames, pending_frames(*stretch));
    if (pending_frames(*stretch) == 0) {
        stretch->pending.clear();
        stretch->pending_first = 0;
    }
}

size_t best_match_offset(const int16_t* from, size_t from_frames, const int16_t* to,
                         size_t match_frames, size_t near) {
    if (from_frames < match_frames) {
        return 0;
    }
    // The channels' sums, made once: the search below reads each of them up to `match_frames`
    // times. They, their products and the sums of these are whole numbers below 2^53, exact in
    // a double in any order of adding, so four running sums give the same scores sooner.
    auto mono = [](const int16_t* samples, size_t frames) {
        std::vector<double> sums(frames);
        for (size_t i = 0; i < frames; i++) {
            sums[i] = double(samples[i * output_channels]) + samples[i * output_channels + 1];
        }
        return sums;
    };
    std::vector<double> from_sum = mono(from, from_frames);
    std::vector<double> to_sum = mono(to, match_frames);
    auto dot = [match_frames](const double* a, const double* b) {
        double sums[4] = {0, 0, 0, 0};
        size_t i = 0;
        for (; i + 4 <= match_frames; i += 4) {
            for (size_t j = 0; j < 4; j++) {
                sums[j] += a[i + j] * b[i + j];
            }
        }
        for (; i < match_frames; i++) {
            sums[0] += a[i] * b[i];
        }
        return (sums[0] + sums[1]) + (sums[2] + sums[3]);
    };
    double to_energy = dot(to_sum.data(), to_sum.data());
    size_t offsets = from_frames - match_frames + 1;
    std::vector<double> score(offsets, 0.0);
    double energy = dot(from_sum.data(), from_sum.data());
    double best = -2;
    for (size_t k = 0; k < offsets; k++) {
        if (k > 0) {
            double gone = from_sum[k - 1];
            double come = from_sum[k + match_frames - 1];
            // The window slides by one frame: for 1024 frames, step 1 drops frame 0 and adds frame
            // 1024. The sums are exact, so no error builds up.
            energy += come * come - gone * gone;
        }
        double scale = std::sqrt(energy * to_energy);
        // Silence on either side gives a zero scale; scoring it 0 avoids the division.
        score[k] = scale > 0 ? dot(&from_sum[k], to_sum.data()) / scale : 0;
        best = std::max(best, score[k]);
    }
    // fabs keeps the floor below a negative best too: -0.5 gives -0.5005, 0.8 gives 0.7992. A
    // steady tone matches almost equally well at many offsets, and this leaves them to be judged
    // by distance.
    double floor = best - 0.001 * std::fabs(best);
    size_t chosen = std::min(near, offsets - 1);
    size_t closest = SIZE_MAX;
    for (size_t k = 0; k < offsets; k++) {
        size_t distance = k > chosen ? k - chosen : chosen - k;
        // The strict comparison gives a tie to the lower offset. near is overwritten with the
        // result, while chosen keeps the wanted place.
        if (score[k] >= floor && (closest == SIZE_MAX || distance < closest)) {
            closest = distance;
            near = k;
        }
    }
    return closest == SIZE_MAX ? chosen : near;
}
