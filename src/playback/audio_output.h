// The default playback device of SDL, opened in queue mode for 44100 Hz stereo s16.
#pragma once

#include <cstdint>

// SDL's device identifier; 0 means that no device was opened.
using audio_device = uint32_t;

// Asks the PulseAudio client library, for the whole process, for a server-side buffer of
// 100 ms unless the user has asked for one. Changes the environment: call it while the process
// has one thread, before SDL starts.
void prepare_sound_server_buffer();

// Initialises SDL's audio subsystem, opens the default playback device and starts it.
// On failure writes the message, releases what it set up and returns 0.
audio_device open_audio_output();

// Closes the device, then shuts SDL down.
void close_audio_output(audio_device device);

// Bytes of audio waiting in the device's queue.
uint32_t queued_audio_bytes(audio_device device);

// Queues `size` bytes of output-format audio.
void queue_audio(audio_device device, const void* bytes, uint32_t size);

// Waits `milliseconds`.
void wait_milliseconds(uint32_t milliseconds);
