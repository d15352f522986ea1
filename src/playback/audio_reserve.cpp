/*
 * Keeps decoded frames in a ring between reading and the device, and decides when to read and when
 * to feed. Pushes append behind the frames held; a consumer takes the run that `reserve_front`
 * lends and then pops it, as lending alone removes nothing. Noted waits set the thresholds
 * computed here, which `plan_feed` weighs against the device's queue without touching the reserve
 * itself.
 */
#include "playback/audio_reserve.h"

#include <algorithm>
#include <cstring>

namespace {

size_t capacity_frames(const audio_reserve& reserve) {
    return reserve.ring.size() / output_channels;
}

// Moves what is held to the start of a ring of `frames` frames.
void regrow(audio_reserve* reserve, size_t frames) {
    std::vector<int16_t> ring(frames * output_channels);
    size_t capacity = capacity_frames(*reserve);
    // Unwraps while copying: in a ring of 8 with `first` 6 and 4 held, frames 6, 7, 0 and 1 land
    // at 0 to 3.
    for (size_t i = 0; i < reserve->frames; i++) {
        size_t from = (reserve->first + i) % capacity;
        std::copy_n(&reserve->ring[from * output_channels], output_channels,
                    &ring[i * output_channels]);
    }
    reserve->ring.swap(ring);
    reserve->first = 0;
}

} // namespace

void reset_reserve(audio_reserve* reserve, size_t frames) {
    *reserve = audio_reserve{};
    reserve->ring.assign(frames * output_channels, 0);
}

void reserve_push(audio_reserve* reserve, const int16_t* samples, size_t frames) {
    if (reserve->frames + frames > capacity_frames(*reserve)) {
        regrow(reserve, std::max(reserve->frames + frames, capacity_frames(*reserve) * 2));
    }
    // Read again, since regrowing changes both the capacity and `first`.
    size_t capacity = capacity_frames(*reserve);
    size_t end = (reserve->first + reserve->frames) % capacity;
    // Splits the block at the ring's end: with capacity 100, `first` 70 and 20 held, 25 new frames
    // go 10 at index 90 and 15 at 0.
    size_t run = std::min(frames, capacity - end);
    memcpy(&reserve->ring[end * output_channels], samples, run * output_frame_bytes);
    memcpy(&reserve->ring[0], samples + run * output_channels, (frames - run) * output_frame_bytes);
    reserve->frames += frames;
}

size_t reserve_front(audio_reserve* reserve, int16_t** samples, size_t max_frames) {
    if (reserve->frames == 0) {
        return 0;
    }
    *samples = &reserve->ring[reserve->first * output_channels];
    // Stops at the ring's end, so held frames that wrap take two rounds of front and pop. A push
    // that regrows the ring leaves the lent pointer dangling.
    return std::min({max_frames, reserve->frames, capacity_frames(*reserve) - reserve->first});
}

void reserve_pop(audio_reserve* reserve, size_t frames) {
    frames = std::min(frames, reserve->frames);
    // Clamped, since the count is unsigned and one pop may reach past the junction.
    reserve->before_junction -= std::min(frames, reserve->before_junction);
    reserve->junction = reserve->junction && reserve->before_junction > 0;
    reserve->frames -= frames;
    // An empty reserve starts over at 0, which also avoids a modulo by zero on a ring without
    // room.
    reserve->first =
        reserve->frames == 0 ? 0 : (reserve->first + frames) % capacity_frames(*reserve);
}

void note_input_reopened(audio_reserve* reserve) {
    reserve->junction = true;
    reserve->before_junction = reserve->frames + junction_margin_frames;
}

void note_data_wait(audio_reserve* reserve, int64_t waited_ms) {
    if (waited_ms >= data_wait_floor_ms) {
        reserve->wait_seen = true;
        reserve->longest_wait_ms = std::max(reserve->longest_wait_ms, waited_ms);
    }
}

namespace {

size_t wait_frames(const audio_reserve& reserve) {
    return static_cast<size_t>(reserve.longest_wait_ms) * output_rate / 1000;
}

} // namespace

bool arrives_in_real_time(const audio_reserve& reserve, input_kind kind) {
    return kind == input_kind::stream && reserve.wait_seen;
}

size_t reserve_start_frames(const audio_reserve& reserve, input_kind kind) {
    if (kind == input_kind::local) {
        return reserve_margin_frames;
    }
    if (arrives_in_real_time(reserve, kind)) {
        return reserve.played ? reserve_return_start_frames : reserve_small_start_frames;
    }
    // Only a segmented input gets here with a wait seen: 1.7 s becomes 1.8 s with the margin,
    // while 0.3 s stays at the 1.5 s floor.
    size_t waited = reserve.wait_seen ? wait_frames(reserve) + reserve_margin_frames : 0;
    return std::min(reserve_most_frames, std::max(reserve_first_start_frames, waited));
}

size_t reserve_read_limit(const audio_reserve& reserve, input_kind kind) {
    if (kind == input_kind::segmented) {
        return segmented_read_ahead_frames;
    }
    if (kind == input_kind::local || !reserve.wait_seen) {
        return 0;
    }
    return reserve_target_frames;
}
feed_plan plan_feed(const feed_view& view) {
    feed_plan plan;
    plan.playing = view.playing;
    if (plan.playing && view.queued_bytes == 0 && view.reserve_frames < view.start_frames) {
        plan.playing = false;
    }
    // Comes after the stop so that an idle input undoes it in the same pass: the last frames, too
    // few for a start, still play out.
    if (!plan.playing && view.reserve_frames > 0 &&
        (view.reserve_frames >= view.start_frames || view.input_idle)) {
        plan.playing = true;
    }
    if (plan.playing && view.queued_bytes < view.bound_bytes) {
        // The division rounds down to whole frames, so the feed never passes the bound.
        plan.feed_frames = std::min<size_t>(
            view.reserve_frames, (view.bound_bytes - view.queued_bytes) / output_frame_bytes);
    }
    // Below its limit the reserve reads on; with nothing left in it, reading goes on while the
    // device has room, as it would without a reserve.
    size_t reserve_after = view.reserve_frames - plan.feed_frames;
    uint32_t queued_after =
        view.queued_bytes + static_cast<uint32_t>(plan.feed_frames) * output_frame_bytes;
    plan.read = !plan.playing || reserve_after < view.read_limit ||
                (reserve_after == 0 && queued_after < view.bound_bytes);
    return plan;
}
