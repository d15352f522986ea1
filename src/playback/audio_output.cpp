// The default playback device of SDL, opened in queue mode for 44100 Hz stereo s16.
#include "playback/audio_output.h"

#include "playback/pipewire_clock.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>

// Frames of the device buffer. 1024 is the player's; a benchmark build may define another
// size to measure what it changes.
#ifndef VELTRAMONDE_DEVICE_FRAMES
#define VELTRAMONDE_DEVICE_FRAMES 1024
#endif

namespace {

SDL_AudioSpec desired_spec() {
    SDL_AudioSpec desired{};
    desired.freq = 44100;
    desired.format = AUDIO_S16LSB;
    desired.channels = 2;
    desired.samples = VELTRAMONDE_DEVICE_FRAMES;
    return desired;
}

// SDL's own choice reaches a PipeWire desktop through its PulseAudio emulation, which turns
// the device buffer into a period a quarter as long and makes the whole graph cycle that fast.
// SDL's pipewire backend asks for the buffer's own length instead, but it hands the graph one
// buffer per cycle, so it is taken only where that keeps up with the graph's period, and only
// where a session manager has set a default sink (without one, opening the device hangs).
// Anything short of an open device leaves SDL shut down, as if it had not been tried.
audio_device open_through_pipewire(const SDL_AudioSpec& desired) {
    // Variables of PipeWire's client library that change the period this stream asks for.
    if (getenv("PIPEWIRE_LATENCY") || getenv("PIPEWIRE_QUANTUM") ||
        !device_keeps_up(read_pipewire_clock(), desired.samples,
                         static_cast<unsigned>(desired.freq))) {
        return 0;
    }
    SDL_SetHintWithPriority(SDL_HINT_NO_SIGNAL_HANDLERS, "1", SDL_HINT_OVERRIDE);
    SDL_SetHint(SDL_HINT_AUDIODRIVER, "pipewire");
    SDL_AudioDeviceID device = 0;
    SDL_AudioSpec sink;
    if (SDL_Init(SDL_INIT_AUDIO) == 0 && SDL_GetDefaultAudioInfo(nullptr, &sink, 0) == 0) {
        device = SDL_OpenAudioDevice(nullptr, 0, &desired, nullptr, 0);
    }
    if (device == 0) {
        // Also drops the hints, so the next start is SDL's plain one.
        SDL_Quit();
        SDL_ClearError();
    }
    return device;
}

} // namespace

void prepare_sound_server_buffer() {
    // SDL's PulseAudio backend asks the server for a buffer of two device buffers (46 ms), and
    // the server then wakes itself and the player every few milliseconds to keep it filled.
    // The client library reads this variable when the stream is created; it changes nothing
    // for other drivers. A key's effect is heard about 0.05 s later for it, still inside 0.3 s
    // behind the queue of at most 0.2 s.
    setenv("PULSE_LATENCY_MSEC", "100", 0);
}

audio_device open_audio_output() {
    SDL_AudioSpec desired = desired_spec();
    // A driver named by the user, even an empty name, is SDL's to follow.
    if (!getenv("SDL_AUDIODRIVER")) {
        audio_device device = open_through_pipewire(desired);
        if (device != 0) {
            SDL_PauseAudioDevice(device, 0);
            return device;
        }
    }
    // SDL would otherwise catch SIGINT and SIGTERM and turn them into events that nobody
    // reads; the override also wins over the variable of the same name in the environment.
    SDL_SetHintWithPriority(SDL_HINT_NO_SIGNAL_HANDLERS, "1", SDL_HINT_OVERRIDE);
    if (SDL_Init(SDL_INIT_AUDIO) != 0) {
        fprintf(stderr, "SDL_Init falhou: %s\n", SDL_GetError());
        return 0;
    }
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
