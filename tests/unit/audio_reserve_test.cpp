// The reserve of decoded audio: its ring, the frames it holds before playing, and each pass's
// decision of what goes to the device.
#include "playback/audio_reserve.h"
#include "playback/playback_loop.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Interleaved stereo, two samples a frame, the right channel being the left one negated: from 1,
// two frames are 1, -1, 2, -2. Every frame differs from its neighbours, so a lost, repeated or
// swapped sample shows up in a comparison.
std::vector<int16_t> numbered_frames(int16_t from, size_t frames) {
    std::vector<int16_t> values;
    for (size_t i = 0; i < frames; i++) {
        values.push_back(static_cast<int16_t>(from + i));
        values.push_back(static_cast<int16_t>(-(from + i)));
    }
    return values;
}

// Takes everything out of `reserve`, run by run.
std::vector<int16_t> drain(audio_reserve* reserve, size_t run_limit) {
    std::vector<int16_t> out;
    int16_t* samples = nullptr;
    // reserve_front only looks, so the pop is what moves the loop on; a run of 0 frames means the
    // reserve is empty and ends it.
    while (size_t run = reserve_front(reserve, &samples, run_limit)) {
        // Runs are counted in frames and the pointer steps in samples, hence the factor of 2. The
        // copy comes before the pop, which gives the run's room back.
        out.insert(out.end(), samples, samples + run * 2);
        reserve_pop(reserve, run);
    }
    return out;
}

// Traced on a ring of 8 frames: six go in and four come out, leaving two at slots 4 and 5. The
// next five fill slots 6 and 7 and then 0 to 2, so the first run is slots 4 to 7, four frames, and
// a second run holds the other three.
TEST(audio_reserve, keeps_frames_in_order_across_the_wrap_and_when_it_grows) {
    audio_reserve reserve;
    reset_reserve(&reserve, 8);
    std::vector<int16_t> a = numbered_frames(1, 6);
    reserve_push(&reserve, a.data(), 6);
    reserve_pop(&reserve, 4);

    // The ring's start now lies near its end: the next block wraps around.
    std::vector<int16_t> b = numbered_frames(100, 5);
    reserve_push(&reserve, b.data(), 5);
    int16_t* samples = nullptr;
    EXPECT_EQ(reserve_front(&reserve, &samples, 100), 4u) << "a run never crosses the wrap";
    // Four popped frames are eight samples, so what remains of the first block starts at frame 5.
    std::vector<int16_t> expected(a.begin() + 8, a.end());
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(drain(&reserve, 100), expected);

    // More than its room: it grows and loses nothing.
    std::vector<int16_t> c = numbered_frames(200, 7);
    std::vector<int16_t> d = numbered_frames(300, 20);
    reserve_push(&reserve, c.data(), 7);
    // Moves the start away from the beginning of the data, so that growing has to keep the order
    // from there. Five frames are left and 20 more make 25, well over the 8 it was set up for.
    reserve_pop(&reserve, 2);
    reserve_push(&reserve, d.data(), 20);
    EXPECT_EQ(reserve.frames, 25u);
    expected.assign(c.begin() + 4, c.end());
    expected.insert(expected.end(), d.begin(), d.end());
    // A limit of 3 frames a run takes many small pops and must still give the same sequence.
    EXPECT_EQ(drain(&reserve, 3), expected);
}

// One reserve goes through the whole test, so the order of the calls matters: first no wait seen,
// then a wait, then long waits, then playback that has begun. Each block of expectations relies on
// the notes made before it.
TEST(audio_reserve, starts_small_on_a_stream_in_real_time_and_reads_ahead_to_the_target) {
    audio_reserve reserve;
    EXPECT_EQ(reserve_start_frames(reserve, input_kind::local), reserve_margin_frames)
        << "a file plays at once";
    EXPECT_EQ(reserve_start_frames(reserve, input_kind::stream), reserve_first_start_frames)
        << "a stream without a wait seen yet: a burst, which brings it all at once";
    EXPECT_GE(reserve_first_start_frames, 44100 * 14 / 10)
        << "the retransmission 1.4 s after the loss that an outage of 1 s calls for";
    EXPECT_EQ(reserve_read_limit(reserve, input_kind::stream), 0u)
        << "a burst is read no further ahead than the device's queue takes";
    EXPECT_EQ(reserve_read_limit(reserve, input_kind::segmented), segmented_read_ahead_frames)
        << "HLS holds what the next segment requests may need";
    EXPECT_GE(segmented_read_ahead_frames, 44100 * 35 / 10)
        << "the retransmission 2.8 s after the loss that an outage of 2 s calls for";
    EXPECT_FALSE(arrives_in_real_time(reserve, input_kind::stream));
    note_data_wait(&reserve, data_wait_floor_ms - 1);
    EXPECT_FALSE(reserve.wait_seen) << "the rest of what had arrived is no wait";
    note_data_wait(&reserve, 136);
    EXPECT_TRUE(arrives_in_real_time(reserve, input_kind::stream));
    EXPECT_FALSE(arrives_in_real_time(reserve, input_kind::segmented));
    EXPECT_FALSE(arrives_in_real_time(reserve, input_kind::local));
    EXPECT_EQ(reserve_start_frames(reserve, input_kind::stream), reserve_small_start_frames)
        << "a stream in real time is heard at once, its reserve grown while it plays";
    EXPECT_LE(reserve_small_start_frames, 44100 / 2u);
    EXPECT_EQ(reserve_read_limit(reserve, input_kind::stream), reserve_target_frames);
    EXPECT_GE(reserve_target_frames, 44100 * 18 / 10)
        << "a 1 s outage on a short round trip comes back up to 1.75 s after it began";
    EXPECT_LE(reserve_target_frames, reserve_most_frames) << "the memory bound";
    EXPECT_EQ(reserve_start_frames(reserve, input_kind::segmented), reserve_first_start_frames);
    // The long wait is followed by a short one on purpose: the segmented start checked further
    // down still follows the 1700 ms, so a later 120 ms must not lower it.
    note_data_wait(&reserve, 1700);
    note_data_wait(&reserve, 120);
    EXPECT_EQ(reserve_start_frames(reserve, input_kind::stream), reserve_small_start_frames)
        << "long waits do not raise the small start";
    reserve.played = true;
    EXPECT_EQ(reserve_start_frames(reserve, input_kind::stream), reserve_return_start_frames)
        << "after running dry, a smaller start still: a source that returns is heard at once";
    EXPECT_LT(reserve_return_start_frames, reserve_small_start_frames);
    // Once playback has begun, a segmented input waits for as much audio as the longest wait
    // lasted, plus the margin: 1.7 s at 44100 Hz is 74970 frames.
    EXPECT_EQ(reserve_start_frames(reserve, input_kind::segmented),
              44100 * 17 / 10 + reserve_margin_frames);
    // 5 s would call for 220500 frames and the margin, so the upper bound decides instead.
    note_data_wait(&reserve, 5000);
    EXPECT_EQ(reserve_start_frames(reserve, input_kind::segmented), reserve_most_frames)
        << "capped";
    EXPECT_EQ(reserve_read_limit(reserve, input_kind::stream), reserve_target_frames);
    EXPECT_EQ(reserve_read_limit(reserve, input_kind::local), 0u);
    EXPECT_EQ(reserve_read_limit(reserve, input_kind::segmented), segmented_read_ahead_frames);
}

// The mark has to outlast the 300 old frames held at the reopening plus the margin of new ones.
// The pops stop one frame short of that sum and then take the last, which pins the exact frame
// where the mark clears.
TEST(audio_reserve, a_reopened_input_marks_where_the_streams_meet_until_it_has_played) {
    audio_reserve reserve;
    reset_reserve(&reserve, 1000);
    std::vector<int16_t> old_stream(2 * 300, 1);
    reserve_push(&reserve, old_stream.data(), 300);
    EXPECT_FALSE(reserve.junction);
    note_input_reopened(&reserve);
    EXPECT_TRUE(reserve.junction);
    std::vector<int16_t> new_stream(2 * (junction_margin_frames + 100), 2);
    reserve_push(&reserve, new_stream.data(), junction_margin_frames + 100);
    reserve_pop(&reserve, 300);
    EXPECT_TRUE(reserve.junction) << "the new stream's first frames are still to play";
    reserve_pop(&reserve, junction_margin_frames - 1);
    EXPECT_TRUE(reserve.junction);
    reserve_pop(&reserve, 1);
    EXPECT_FALSE(reserve.junction) << "both streams' meeting has played";
    EXPECT_EQ(reserve.frames, 100u);
}

// Each row is one pass, decided from the view alone. The device's queue is counted in bytes and
// the reserve in frames of 4 bytes (two 16-bit samples), so 400 free bytes take 100 frames.
TEST(plan_feed, fills_before_playing_feeds_up_to_the_bound_and_fills_again_after_running_dry) {
    const uint32_t bound = queue_bound_bytes;
    // Must be at least bound / 4, or the rows that start from a full reserve would be fed less
    // than the bound they expect.
    const size_t start = 10000;
    struct plan_case {
        const char* name;
        uint32_t queued;
        size_t reserve;
        // 0 stands for no read-ahead: while playing, reading then goes on only if the feed leaves
        // the reserve empty and the device still has room. While filling it goes on regardless, as
        // the first row shows, or the start would never be reached.
        size_t read_limit;
        bool playing;
        // Lets a reserve below the start play out, because waiting for more would hold back the
        // last frames for good.
        bool input_idle;
        bool playing_after;
        size_t fed;
        bool read;
    };
    const size_t limit = 20000;
    const plan_case cases[] = {
        {"filling: below the start, nothing is fed", 0, start - 1, 0, false, false, false, 0, true},
        {"full enough: plays, up to the bound", 0, start, limit, false, false, true, bound / 4,
         true},
        {"playing: tops the device up", bound - 400, 5000, limit, true, false, true, 100, true},
        {"device full: nothing is fed", bound, 5000, limit, true, false, true, 0, true},
        {"a short reserve plays on while playing", 400, 10, limit, true, false, true, 10, true},
        {"ran dry: fills again", 0, 0, limit, true, false, false, 0, true},
        {"ran dry, the stall's end just in: fills again", 0, 1152, limit, true, false, false, 0,
         true},
        {"ran dry with enough in the reserve: plays on", 0, start, limit, true, false, true,
         bound / 4, true},
        {"ran dry at the end of the input: plays what there is", 0, 10, limit, true, true, true, 10,
         true},
        {"an input with nothing more plays what there is", 0, 10, limit, false, true, true, 10,
         true},
        {"nothing at all stays silent", 0, 0, limit, false, true, false, 0, true},
        {"read limit reached: no reading", bound, limit, limit, true, false, true, 0, false},
        {"what the feed takes makes room to read", 0, limit, limit, true, false, true, bound / 4,
         true},
        {"no limit: reads while the device has room", bound - 4000, 0, 0, true, false, true, 0,
         true},
        {"no limit: not once the device is full", bound, 0, 0, true, false, true, 0, false},
        {"no limit: not while the reserve holds some", bound - 400, 500, 0, true, false, true, 100,
         false},
    };
    for (const plan_case& c : cases) {
        SCOPED_TRACE(c.name);
        feed_view view;
        view.queued_bytes = c.queued;
        view.bound_bytes = bound;
        view.reserve_frames = c.reserve;
        view.start_frames = start;
        view.read_limit = c.read_limit;
        view.playing = c.playing;
        view.input_idle = c.input_idle;
        // The read decision looks at what is left after this pass's feed. With 500 frames held, no
        // limit and 400 bytes free, 100 are fed and 400 remain, so nothing is read; a reserve
        // exactly at its limit reads again once the feed has taken some.
        feed_plan plan = plan_feed(view);
        EXPECT_EQ(plan.playing, c.playing_after);
        EXPECT_EQ(plan.feed_frames, c.fed);
        EXPECT_EQ(plan.read, c.read);
    }
}

} // namespace
