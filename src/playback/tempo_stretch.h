// The slowdown that grows a stream's reserve while it plays: between the reserve and the gain,
// the audio goes through SoundTouch's pitch-preserving time stretch at a tempo a little below
// real time until the reserve holds its target, and then through the plain path again, sample
// for sample, the two joined by a cross-fade at the place where they match best.
#pragma once

#include "common/output_format.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace soundtouch {
class SoundTouch;
}
struct audio_reserve;

// The tempo while the reserve grows: a stream that arrives in real time gains 0.05 s of reserve
// a second, so a reserve started at 0.4 s reaches a 2 s target in 32 s. Slower would be heard
// as a slower song; this is about the tempo difference between two takes of one song.
constexpr double stretch_tempo = 0.95;

// The stretch takes its input in blocks of this many frames: it hands out output only once it
// has worked through a whole block, so a larger block is held back that much longer.
constexpr size_t stretch_block_frames = 512;

// Once the target is reached, the stretch starts again only when the reserve falls this far
// below it: a stream read up to its limit hovers just under it by a read's worth.
constexpr size_t stretch_resume_gap_frames = output_rate * 3 / 10;

// The stretched output and the plain path are cross-faded over this many frames (23 ms).
constexpr size_t splice_frames = 1024;

// The last frames given to the stretch are kept this long (279 ms), so that the plain path can
// take up at the frame its output had reached, which lies this far back at most.
constexpr size_t splice_history_frames = output_rate * 279 / 1000;

// What the tempo is decided from.
struct tempo_view {
    bool eligible = false;    // a network stream read at its server's rate, not segmented
    bool stretching = false;  // the stretch is in use now
    size_t held_frames = 0;   // the reserve, and the input the stretch holds
    size_t target_frames = 0; // the reserve that ends the stretch
};

// Whether the stretch is to be in use: for an eligible stream, from when its reserve is
// `stretch_resume_gap_frames` below target (at once, while already stretching) until it
// holds the target; never for any other input.
bool stretch_wanted(const tempo_view& view);

struct soundtouch_deleter {
    void operator()(soundtouch::SoundTouch* engine) const;
};

// The stretch and the splice's state. The engine is made at the first stretch, so that an input
// that is never stretched allocates nothing for it.
struct tempo_stretch {
    std::unique_ptr<soundtouch::SoundTouch, soundtouch_deleter> engine; // null until then
    bool stretching = false; // the output comes from the engine, not the plain path
    // The input last given to the engine, two values a frame, the oldest first.
    std::vector<int16_t> history;
    // Input frames that go before the reserve's: the part of the engine's input that it had not
    // played yet when the plain path took over again.
    std::vector<int16_t> pending;
    size_t pending_first = 0; // frames of `pending` already played
    std::vector<float> block; // one block on its way in, or out, as the engine's samples
};

// Frames of input held by `stretch` that are not in the reserve: pending, or inside the engine.
size_t stretch_held_frames(const tempo_stretch& stretch);

// Starts stretching: the engine is set up (made on the first call) at `stretch_tempo`.
void start_stretch(tempo_stretch* stretch);

// Writes up to `frames` stretched frames into `out`, giving the engine blocks of the pending
// input and of `reserve` as it needs them. Returns the frames written; fewer once both are
// used up.
size_t stretch_output(tempo_stretch* stretch, audio_reserve* reserve, int16_t* out, size_t frames);

// Ends the stretch: writes `splice_frames` frames into `out` (at most `max_frames`, fewer only
// when the input runs out): the engine's next output faded into the input from where it matches
// best; what follows that place is pending, ahead of the reserve. The engine is cleared.
// Returns the frames written.
size_t end_stretch(tempo_stretch* stretch, audio_reserve* reserve, int16_t* out, size_t max_frames);

// The next frames of pending input (plain, not stretched), as one run of at most `max_frames`;
// returns its length, 0 when nothing is pending, and points `samples` at it.
size_t pending_front(tempo_stretch* stretch, int16_t** samples, size_t max_frames);

// Forgets the `frames` oldest pending frames.
void pending_pop(tempo_stretch* stretch, size_t frames);

// The offset in `from` (of `from_frames` frames) at which its `match_frames` frames best match
// the first `match_frames` of `to` (normalised cross-correlation of the channels' sum); among the
// offsets within 0.1 % of the best, the one closest to `near`.
size_t best_match_offset(const int16_t* from, size_t from_frames, const int16_t* to,
                         size_t match_frames, size_t near);
