// What SDL's audio output alone costs: opens the default device as the player does (44100 Hz,
// stereo, s16, queue mode) with a device buffer of FRAMES frames, queues SECONDS of a quiet
// 440 Hz tone at once and sleeps until SIGTERM, SIGINT or "q" on standard input. Run by
// bench/compare beside the players, its wake-ups and CPU time are the floor that SDL's audio
// thread (and the sound server's client library) sets for any player with that buffer.
//
//   sdl_floor FRAMES SECONDS
#include <SDL.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        fputs("usage: sdl_floor FRAMES SECONDS\n", stderr);
        return 2;
    }
    int frames = atoi(argv[1]);
    double seconds = atof(argv[2]);
    // Blocked here so that the main thread can wait for them; SDL's threads inherit the mask.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    SDL_SetHintWithPriority(SDL_HINT_NO_SIGNAL_HANDLERS, "1", SDL_HINT_OVERRIDE);
    if (SDL_Init(SDL_INIT_AUDIO) != 0) {
        fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
        return 1;
    }
    SDL_AudioSpec desired{};
    desired.freq = 44100;
    desired.format = AUDIO_S16LSB;
    desired.channels = 2;
    desired.samples = static_cast<Uint16>(frames);
    SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &desired, nullptr, 0);
    if (device == 0) {
        fprintf(stderr, "SDL_OpenAudioDevice: %s\n", SDL_GetError());
        SDL_Quit();
        return 1;
    }
    std::vector<int16_t> tone(static_cast<size_t>(seconds * 44100) * 2);
    for (size_t f = 0; f < tone.size() / 2; f++) {
        auto v =
            static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(f) / 44100));
        tone[2 * f] = v;
        tone[2 * f + 1] = v;
    }
    SDL_QueueAudio(device, tone.data(), static_cast<Uint32>(tone.size() * 2));
    SDL_PauseAudioDevice(device, 0);
    // Standard input is watched by a thread that blocks in poll, as a player's keyboard
    // thread blocks in read: neither wakes the process.
    pthread_t keys;
    pthread_create(
        &keys, nullptr,
        [](void*) -> void* {
            pollfd in{STDIN_FILENO, POLLIN, 0};
            char byte = 0;
            while (poll(&in, 1, -1) > 0 && read(STDIN_FILENO, &byte, 1) == 1 && byte != 'q') {
            }
            if (byte == 'q') {
                kill(getpid(), SIGTERM);
            }
            return nullptr;
        },
        nullptr);
    int signal_number = 0;
    sigwait(&stops, &signal_number);
    SDL_CloseAudioDevice(device);
    SDL_Quit();
    return 0;
}
