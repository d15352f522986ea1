// The clock settings of the PipeWire daemon that this process would reach, and whether a device
// buffer keeps up with the graph period they give.
#pragma once

// What the daemon's "settings" metadata says of its clock; 0 where it says nothing.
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
// for a period of that length, keeps up with the graph that `clock` describes: a graph
// whose settings make it cycle in more time than those frames last would play the device
// slower than real time. False when `clock` was not read.
bool device_keeps_up(const pipewire_clock& clock, unsigned frames, unsigned device_rate);
