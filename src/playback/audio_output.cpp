// The default playback device of SDL, opened in queue mode for 44100 Hz stereo s16.
#include "playback/audio_output.h"

#include <SDL.h>

#include <cstdio>

// Frames of the device buffer. 1024 is the player's; a benchmark build may define another
// size to measure what it changes.
#ifndef VELTRAMONDE_DEVICE_FRAMES
#define VELTRAMONDE_DEVICE_FRAMES 1024
#endif

audio_device open_audio_output() {
    // SDL would otherwise catch SIGINT and SIGTERM and turn them into events that nobody
    // reads; the override also wins over the variable of the same name in the environment.
    SDL_SetHintWithPriority(SDL_HINT_NO_SIGNAL_HANDLERS, "1", SDL_HINT_OVERRIDE);
    if (SDL_Init(SDL_INIT_AUDIO) != 0) {
        fprintf(stderr, "SDL_Init falhou: %s\n", SDL_GetError());
        return 0;
    }
    SDL_AudioSpec desired{};
    desired.freq = 44100;
    desired.format = AUDIO_S16LSB;
    desired.channels = 2;
    desired.samples = VELTRAMONDE_DEVICE_FRAMES;
    SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &desired, nullptr, 0);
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
