// The default playback device of SDL, opened in queue mode for the output format.
#pragma once

#include "playback/sound_server.h"

#include <cstdint>

// SDL's device identifier; 0 means that no device was opened.
using audio_device = uint32_t;

// Starts SDL's audio on the sound server chosen for the device, opens the default playback
// device and starts it. On failure writes the message, releases what it set up and returns 0.
audio_device open_audio_output();

// Closes the device, then shuts SDL down.
void close_audio_output(audio_device device);

// Bytes of audio waiting in the device's queue.
uint32_t queued_audio_bytes(audio_device device);

// Queues `size` bytes of output-format audio.
void queue_audio(audio_device device, const void* bytes, uint32_t size);

// Waits `milliseconds`.
void wait_milliseconds(uint32_t milliseconds);
