// Which sound server SDL's audio is started on, and what the process asks of it: PipeWire's own
// backend where its graph keeps up with the device buffer, else SDL's own choice.
#pragma once

// What the PipeWire daemon's "settings" metadata says of its clock; 0 where it says nothing.
struct pipewire_clock {
    bool read = false;          // false: no libpipewire, no daemon or no settings within 1 s
    unsigned rate = 0;          // clock.rate: the graph's sample rate
    unsigned force_rate = 0;    // clock.force-rate
    unsigned min_quantum = 0;   // clock.min-quantum: the graph never cycles in fewer frames
    unsigned force_quantum = 0; // clock.force-quantum: the graph cycles in exactly this many
};

// Reads the clock settings, loading libpipewire at run time so that the player needs no
// PipeWire to start. Waits at most 1 s for the daemon's answer.
pipewire_clock read_pipewire_clock();

// Whether a device that hands the graph `frames` frames at `device_rate` per cycle, and asks
// for a period of that length, keeps up with the graph that `clock` describes. False when
// `clock` was not read.
bool device_keeps_up(const pipewire_clock& clock, unsigned frames, unsigned device_rate);

// Asks the PulseAudio client library, for the whole process, for a server-side buffer of
// 100 ms unless the user has asked for one. Changes the environment: call it while the process
// has one thread, before SDL starts.
void prepare_sound_server_buffer();

// Whether to try SDL's PipeWire backend for a device of `frames` frames at `rate`: no driver
// named by the user, none of PipeWire's period variables, and a graph that keeps up.
bool pipewire_suits(unsigned frames, unsigned rate);

// Starts SDL's audio on its PipeWire backend. False, with SDL shut down again, unless a session
// manager has set a default sink (without one, opening a device hangs).
bool start_audio_on_pipewire();

// Starts SDL's audio on its own choice of driver; false when SDL_Init fails.
bool start_audio_on_default();

// Shuts SDL down after a device could not be opened on PipeWire, dropping the hints and the
// error too, so that the next start is SDL's plain one.
void leave_pipewire();
