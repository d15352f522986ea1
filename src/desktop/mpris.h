// The player on the desktop's session bus (MPRIS): media keys, the desktop's player controls
// and the song title. Served by the keyboard thread beside the keys; once sd-bus says the
// connection is gone, the side channel switches itself off without a word.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct pollfd;
struct sd_bus;
struct sd_bus_message;

// The bus name that the player asks for first.
constexpr const char* mpris_bus_name = "org.mpris.MediaPlayer2.veltramonde";

// `address` as the URL that the desktop shows: user name, password, query and fragment left
// out; a local path (relative ones from the folder `cwd`) as a file:// URI. Bytes outside
// printable ASCII are percent-encoded, so the result is always plain ASCII. At most
// `bus_text_max_bytes`, cut before a percent escape that would not fit whole.
std::string public_url(std::string_view address, std::string_view cwd);

// The title to show: the stream's `title`, else the `station_name`, else the `url`.
std::string shown_title(std::string_view title, std::string_view station_name,
                        std::string_view url);

// The most steps of bus work (a message read and handled, or what is queued written out) that
// one pass of the keyboard thread takes before it looks at the keys again, so that a client
// flooding the bus never holds a key back.
constexpr int bus_steps_per_pass = 16;

// What the desktop is shown of the song, each text already made fit for the bus.
struct mpris_metadata {
    std::string track_id; // an object path of the player's own
    std::string url;      // left out when empty
    std::string title;
    std::string artist; // left out when empty
};

// Appends `metadata` to `message` as MPRIS's a{sv}. A member whose text sd-bus refuses is left
// out, so that the message still goes with the others; returns sd-bus's error only when the
// message itself cannot take more.
int append_metadata(sd_bus_message* message, const mpris_metadata& metadata);

// Tells `bus` that the properties `changed` of the player interface have new values.
// Metadata goes in a signal of its own, so that a title which cannot be sent never takes a
// change of status or volume with it. False only when sd-bus says the connection is gone.
bool announce_changed(sd_bus* bus, const std::vector<const char*>& changed);

// Takes at most `limit` steps of the work that `bus` has queued, fewer when it has none left.
// False only when sd-bus says the connection is gone.
bool process_bus(sd_bus* bus, int limit);

// Connects to the session bus, offers the player's objects and asks for its name without
// waiting for the answer. Without a bus (or with one that refuses), the channel stays off.
void start_mpris();

// The descriptors to wait on (the bus and the title slot's wake descriptor) into `fds`, at
// most `capacity`; returns their number, 0 while the channel is off. Lowers `timeout_ms` to
// the bus's next time-out.
int mpris_wait_on(pollfd* fds, int capacity, int* timeout_ms);

// Runs what the bus has for the player, `bus_steps_per_pass` steps at most, then announces
// what changed since the last time: playback status, volume, metadata.
void serve_mpris(const pollfd* fds, int count);

// Sends what is still queued for the bus, for at most 0.2 s, and closes it.
void stop_mpris();
