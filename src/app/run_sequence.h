// The run sequence: settles the address, brings the player up in order and tears it down.
//
// Threads. Main runs the set-up (the address, its playlists, the pipeline, the device), the
// playback loop and the teardown; it also feeds the device, from the loop and from the input's
// interrupt check while a read blocks (playback/playback_loop.h). The keyboard thread
// (console/keyboard.h) reads the keys and serves the desktop bus beside them. The libraries run
// threads of their own: the media library's log callback may run on any of them
// (playback/library_log.h), UDP's receiver calls the input's interrupt check
// (playback/stream_input.h), and SDL's audio thread plays the device's queue.
//
// Two teardown orders (app/run_teardown.h). The orderly end ("q" or the bus's Quit clears
// `running` and the loop returns) waits for the keyboard thread, restores the terminal, closes
// the device, frees the resampler, the frame holder, the decoder and the input, de-initialises
// the network layer, frees the sample buffer, and prints the closing line: status 0. A failure
// exit writes its message, releases what exists newest first and restores the terminal, neither
// waiting for the keyboard thread nor de-initialising the network layer: status 1. Both release
// an owned address last.
#pragma once

// Runs the player for the command line `argc`/`argv` and returns the exit status.
int run_player(int argc, char** argv);
