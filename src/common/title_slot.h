// What is playing, as plain text for a desktop integration: written by the run sequence and
// the playback loop, read by the keyboard thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// One copy of everything the slot holds, taken under its lock.
struct title_snapshot {
    uint64_t generation = 0;  // grows with every change of the texts below
    std::string address;      // the address that plays, once set-up has opened it
    std::string station_name; // the station list's name, or the stream's own (icy-name)
    std::string title;        // the song from the stream's metadata; empty when it names none
    std::string artist;       // the song's artist, when the stream names one
};

struct title_slot {
    // Held only to copy the texts in or out; never while waiting for anything.
    std::mutex lock;
    title_snapshot texts;
    bool name_chosen = false; // the station list named the station: the stream's name stays out
    // An eventfd that becomes readable after every change, so that the keyboard thread can
    // wait on it beside its other descriptors; -1 until `open_title_wake` made it.
    std::atomic<int> wake_fd{-1};
    // Microseconds of audio played, written by the playback loop, read without the lock.
    std::atomic<int64_t> position_us{0};
};

// The one process-wide slot. It is never destroyed, since the keyboard thread may still read
// it while a failing process ends.
title_slot& now_playing();

// Makes the wake descriptor of `slot`; called before the keyboard thread starts.
void open_title_wake(title_slot& slot);

// Closes the wake descriptor of `slot`; called once nothing waits on it any more.
void close_title_wake(title_slot& slot);

// Reads and clears the wake descriptor of `slot`, so that the next wait blocks again.
void clear_title_wake(title_slot& slot);

// Sets the address that plays to `address`.
void publish_address(title_slot& slot, const std::string& address);

// Sets the station name chosen in directory mode, which the stream's own never replaces.
void publish_station_name(title_slot& slot, const std::string& name);

// Sets the name the stream gives itself, used when no name was chosen in directory mode.
void publish_stream_name(title_slot& slot, const std::string& name);

// Sets the song `title` and `artist` (either may be empty).
void publish_title(title_slot& slot, const std::string& title, const std::string& artist);

// Sets the position played to `played_us`, unless the position is already past it: audio
// played is never taken back.
void publish_position(title_slot& slot, int64_t played_us);

// A copy of the texts of `slot`.
title_snapshot read_title_slot(title_slot& slot);
