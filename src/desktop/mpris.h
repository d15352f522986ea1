// The player on the desktop's session bus (MPRIS): media keys, the desktop's player controls
// and the song title. Served by the keyboard thread beside the keys; on any failure of the bus
// the side channel switches itself off without a word.
#pragma once

#include <string>
#include <string_view>

struct pollfd;

// The bus name that the player asks for first.
constexpr const char* mpris_bus_name = "org.mpris.MediaPlayer2.veltramonde";

// `address` as the URL that the desktop shows: user name, password, query and fragment left
// out; a local path (relative ones from the folder `cwd`) as a file:// URI. Bytes outside
// printable ASCII are percent-encoded, so the result is always plain ASCII.
std::string public_url(std::string_view address, std::string_view cwd);

// The title to show: the stream's `title`, else the `station_name`, else the `url`.
std::string shown_title(std::string_view title, std::string_view station_name,
                        std::string_view url);

// Connects to the session bus, offers the player's objects and asks for its name without
// waiting for the answer. Without a bus (or with one that refuses), the channel stays off.
void start_mpris();

// The descriptors to wait on (the bus and the title slot's wake descriptor) into `fds`, at
// most `capacity`; returns their number, 0 while the channel is off. Lowers `timeout_ms` to
// the bus's next time-out.
int mpris_wait_on(pollfd* fds, int capacity, int* timeout_ms);

// Runs what the bus has for the player, then announces what changed since the last time:
// playback status, volume, metadata.
void serve_mpris(const pollfd* fds, int count);

// Sends what is still queued for the bus, for at most 0.2 s, and closes it.
void stop_mpris();
