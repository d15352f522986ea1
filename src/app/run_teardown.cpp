/*
 * Releases what a run holds in two stages: teardown_steps reads the handles and flags and lists
 * the releases, then tear_down carries them out in that order. The list is complete before the
 * first release, so clearing a handle on the way cannot change it. The caller picks the ending,
 * and the orderly one counts on a finished set-up, since it checks only the keyboard thread and
 * the owned address.
 */
#include "app/run_teardown.h"

#include "common/title_slot.h"
#include "console/terminal.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

std::vector<release_step> teardown_steps(const run_resources& run, run_end end) {
    using enum release_step;
    std::vector<release_step> steps;
    if (end == run_end::orderly) {
        if (run.keys_started) {
            // The wake descriptor is closed only after the join, when the keyboard thread can no
            // longer be using it.
            steps.insert(steps.end(), {join_keyboard_thread, close_title_wake});
        }
        steps.insert(steps.end(),
                     {restore_terminal, close_audio_output, close_resampler, free_frame_holder,
                      close_decoder_pipeline, network_deinit, free_sample_buffer});
    } else {
        // When allocating the frame holder fails, both buffers are still null, so the list is
        // close_audio_output, close_decoder_pipeline, restore_terminal.
        if (run.sample_buffer) {
            steps.push_back(free_sample_buffer);
        }
        if (run.frame) {
            steps.push_back(free_frame_holder);
        }
        if (run.device != 0) {
            steps.push_back(close_audio_output);
        }
        if (run.pipeline_open) {
            steps.push_back(close_decoder_pipeline);
        }
        steps.push_back(restore_terminal);
    }
    // The pipeline borrows the address text, so the address has to outlive it.
    if (run.url.owned) {
        steps.push_back(release_address);
    }
    return steps;
}

void tear_down(run_resources& run, run_end end) {
    for (release_step step : teardown_steps(run, end)) {
        switch (step) {
        case release_step::join_keyboard_thread:
            pthread_join(run.keys, nullptr);
            run.keys_started = false;
            break;
        case release_step::close_title_wake:
            close_title_wake(*run.title);
            break;
        case release_step::restore_terminal:
            restore_terminal();
            break;
        case release_step::close_audio_output:
            close_audio_output(run.device);
            run.device = 0;
            break;
        case release_step::close_resampler:
            close_resampler(&run.pipeline.resampler);
            break;
        case release_step::free_frame_holder:
            av_frame_free(&run.frame);
            break;
        case release_step::close_decoder_pipeline:
            close_decoder_pipeline(&run.pipeline);
            run.pipeline_open = false;
            break;
        case release_step::network_deinit:
            avformat_network_deinit();
            break;
        case release_step::free_sample_buffer:
            av_freep(&run.sample_buffer);
            break;
        case release_step::release_address:
            run.url.owned.reset();
            break;
        }
    }
}
