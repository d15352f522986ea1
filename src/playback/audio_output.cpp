#include "playback/audio_output.h"

#include "common/output_format.h"
#include "playback/sound_server.h"

#include <SDL.h>

#include <cstdio>

// Frames of the device buffer. 1024 is the player's; a benchmark build may define another
// size to measure what it changes.
#ifndef VELTRAMONDE_DEVICE_FRAMES
#define VELTRAMONDE_DEVICE_FRAMES 1024
#endif

namespace {

SDL_AudioSpec desired_spec() {
    SDL_AudioSpec desired{};
    desired.freq = output_rate;
    desired.format = AUDIO_S16LSB;
    desired.channels = output_channels;
    desired.samples = VELTRAMONDE_DEVICE_FRAMES;
    return desired;
}

SDL_AudioDeviceID open_default_device(const SDL_AudioSpec& desired) {
    return SDL_OpenAudioDevice(nullptr, 0, &desired, nullptr, 0);
}

} // namespace

audio_device open_audio_output() {
    SDL_AudioSpec desired = desired_spec();
    // Anything short of an open device on PipeWire leaves SDL shut down, as if it had not been
    // tried.
    if (pipewire_suits(desired.samples, static_cast<unsigned>(desired.freq)) &&
        start_audio_on_pipewire()) {
        if (SDL_AudioDeviceID device = open_default_device(desired)) {
            SDL_PauseAudioDevice(device, 0);
            return device;
        }
        leave_pipewire();
    }
    if (!start_audio_on_default()) {
        fprintf(stderr, "SDL_Init falhou: %s\n", SDL_GetError());
        return 0;
    }
    SDL_AudioDeviceID device = open_default_device(desired);
    if (device == 0) {
        fprintf(stderr, "SDL_OpenAudioDevice falhou: %s\n", SDL_GetError());
        SDL_Quit();
        return 0;
    }
    SDL_PauseAudioDevice(device, 0);
    return device;
}

void close_audio_output(audio_device device) {
    SDL_CloseAudioDevice(device);
    SDL_Quit();
}

uint32_t queued_audio_bytes(audio_device device) {
    return SDL_GetQueuedAudioSize(device);
}

void queue_audio(audio_device device, const void* bytes, uint32_t size) {
    SDL_QueueAudio(device, bytes, size);
}

void wait_milliseconds(uint32_t milliseconds) {
    SDL_Delay(milliseconds);
}
