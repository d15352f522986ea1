#include "app/run_teardown.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

namespace {

using enum release_step;

// How far set-up got before the run ended; each stage holds what the ones before it made.
enum class reached { console, pipeline, device, frame_holder, sample_buffer };

// A record holding stand-ins for what a run has made by `stage`; the teardown plan looks only
// at which handles are set.
struct staged_run {
    AVFrame frame_stand_in{};
    int16_t sample_stand_in = 0;
    run_resources run;

    staged_run(reached stage, bool keys_started, bool owned_address) {
        run.keys_started = keys_started;
        if (owned_address) {
            run.url.owned.reset(strdup("http://example.invalid/"));
        }
        run.pipeline_open = stage >= reached::pipeline;
        run.device = stage >= reached::device ? 2 : 0;
        run.frame = stage >= reached::frame_holder ? &frame_stand_in : nullptr;
        run.sample_buffer = stage >= reached::sample_buffer ? &sample_stand_in : nullptr;
    }
    // Nothing here was made by the libraries: let go of the stand-ins before the record ends.
    ~staged_run() {
        run.frame = nullptr;
        run.sample_buffer = nullptr;
    }
};

TEST(teardown_steps, orderly_end_waits_restores_then_frees_in_the_fixed_order) {
    struct orderly_case {
        const char* name;
        bool keys_started;
        bool owned_address;
        std::vector<release_step> expected;
    } cases[] = {
        {"address from the command line",
         true,
         false,
         {join_keyboard_thread, close_title_wake, restore_terminal, close_audio_output,
          close_resampler, free_frame_holder, close_decoder_pipeline, network_deinit,
          free_sample_buffer}},
        {"address from directory mode",
         true,
         true,
         {join_keyboard_thread, close_title_wake, restore_terminal, close_audio_output,
          close_resampler, free_frame_holder, close_decoder_pipeline, network_deinit,
          free_sample_buffer, release_address}},
        // A thread that never started is never waited for, and its wake stays.
        {"keyboard thread never started",
         false,
         true,
         {restore_terminal, close_audio_output, close_resampler, free_frame_holder,
          close_decoder_pipeline, network_deinit, free_sample_buffer, release_address}},
    };
    for (const orderly_case& c : cases) {
        SCOPED_TRACE(c.name);
        staged_run staged(reached::sample_buffer, c.keys_started, c.owned_address);
        EXPECT_EQ(teardown_steps(staged.run, run_end::orderly), c.expected);
    }
}

// The failure exits: what exists, newest first, then the terminal, then the address; the
// keyboard thread is neither waited for nor its wake closed, and the network layer stays.
TEST(teardown_steps, failure_exit_frees_what_exists_before_restoring_the_terminal) {
    struct failure_case {
        const char* name;
        reached stage;
        std::vector<release_step> expected;
    } cases[] = {
        {"input cannot be opened (the pipeline released its own)",
         reached::console,
         {restore_terminal}},
        {"audio output cannot be opened",
         reached::pipeline,
         {close_decoder_pipeline, restore_terminal}},
        {"frame holder cannot be allocated",
         reached::device,
         {close_audio_output, close_decoder_pipeline, restore_terminal}},
        {"sample buffer cannot be allocated",
         reached::frame_holder,
         {free_frame_holder, close_audio_output, close_decoder_pipeline, restore_terminal}},
    };
    for (const failure_case& c : cases) {
        for (bool owned_address : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (owned_address ? ", owned address" : ""));
            staged_run staged(c.stage, true, owned_address);
            std::vector<release_step> expected = c.expected;
            if (owned_address) {
                expected.push_back(release_address);
            }
            EXPECT_EQ(teardown_steps(staged.run, run_end::failure), expected);
        }
    }
}

} // namespace
