// What one run holds once the terminal is switched, and its release in the fixed order for
// each way the run ends.
#pragma once

#include "common/owned_text.h"
#include "playback/audio_output.h"
#include "playback/decoder_pipeline.h"

#include <cstdint>
#include <pthread.h>
#include <string>
#include <vector>

struct AVFrame;
struct title_slot;

// The address to play: borrowed from the command line, or owned when directory mode chose it.
struct station_url {
    const char* text = nullptr;
    owned_text owned;
    bool from_network = false; // came from the station list, not from the user
    std::string entry;         // the playlist entry that plays, when the address is a playlist
};

// Everything the run sequence owns; each handle is null (or false) until it is made.
struct run_resources {
    station_url url;
    title_slot* title = nullptr; // its wake descriptor is closed once the keyboard thread ended
    pthread_t keys{};            // the keyboard thread
    bool keys_started = false;   // a thread that never started is never waited for
    decoder_pipeline pipeline;   // input, decoder and resampler
    bool pipeline_open = false;  // the pipeline is set up, so it is closed at the end
    audio_device device = 0;     // the opened and started device
    AVFrame* frame = nullptr;    // the frame holder
    int16_t* sample_buffer = nullptr; // the conversion's block
};

enum class run_end {
    orderly, // "q": the keyboard thread has ended or is about to
    failure, // a set-up step failed; the keyboard thread may still run
};

// One release, named after the call that makes it.
enum class release_step {
    join_keyboard_thread,
    close_title_wake,
    restore_terminal,
    close_audio_output, // the device, then the audio subsystem
    close_resampler,
    free_frame_holder,
    close_decoder_pipeline, // what is left of resampler, decoder context and input
    network_deinit,
    free_sample_buffer,
    release_address,
};

// The releases that `run` needs for `end`, in order. The orderly end waits for the keyboard
// thread, restores the terminal, then frees in the order the design fixes and de-initialises
// the network layer. A failure frees what exists newest first, then restores the terminal; it
// neither waits for the keyboard thread (it may still be running) nor de-initialises the
// network layer. Both release an owned address last.
std::vector<release_step> teardown_steps(const run_resources& run, run_end end);

// Carries out `teardown_steps(run, end)`, leaving `run` released. Writes nothing.
void tear_down(run_resources& run, run_end end);
