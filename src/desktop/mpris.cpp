/*
 * Puts the player on the user's bus as an MPRIS object. Property reads are answered from
 * `controls` and the title slot; commands go through the same actions as the keys. `start_mpris`
 * connects, `mpris_wait_on` supplies the descriptors to wait on, `serve_mpris` lets sd-bus run the
 * handlers and then announces what differs from the last announcement, and `stop_mpris` flushes
 * and closes. Handlers send no change signals themselves, so changes by key and by bus are
 * announced along one path. Once the connection is lost, `mpris.bus` is null and the wait and
 * serve functions do nothing.
 */
#include "desktop/mpris.h"

#include "common/address_scheme.h"
#include "common/ascii_text.h"
#include "common/monotonic_clock.h"
#include "common/player_actions.h"
#include "common/player_controls.h"
#include "common/title_slot.h"
#include "desktop/bus_text.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* object_path = "/org/mpris/MediaPlayer2";
constexpr const char* root_interface = "org.mpris.MediaPlayer2";
constexpr const char* player_interface = "org.mpris.MediaPlayer2.Player";
// At the orderly end, what is still queued for the bus gets this long to go out.
constexpr uint64_t flush_limit_us = 200000;

// What the keyboard thread keeps of the bus; it alone touches it.
struct mpris_state {
    // Null until connected, and again after `close_bus`.
    sd_bus* bus = nullptr;
    std::string cwd;
    bool ending = false; // the run is ending: bus commands no longer act
    // What the bus was last told of the controls.
    bool paused = false;
    float volume = 1.0f;
    // The metadata as last read from the title slot, at its `generation`.
    uint64_t generation = 0;
    // Track 0 stands only until the first `refresh_metadata`, which makes track 1 whatever the
    // slot holds, since both of its early returns need `tracks` above 0.
    mpris_metadata metadata{"/veltramonde/track/0", "", "", ""};
    uint64_t tracks = 0;           // tracks so far; each new title is one
    uint64_t announced_tracks = 0; // the last track the bus was told of
};
// Never destroyed: on a failure exit the process ends while the keyboard thread may still be
// setting the bus up, and destructors run at exit would free its texts under it.
mpris_state& mpris = *new mpris_state;

void close_bus() {
    // sd_bus_close_unref returns null, so closing and forgetting the handle are one step. It takes
    // null too, so closing twice does nothing more.
    mpris.bus = sd_bus_close_unref(mpris.bus);
}

struct message_unref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using message_ptr = std::unique_ptr<sd_bus_message, message_unref>;

// Whether sd-bus takes `text` as a string, asked of sd-bus itself on a message of the bus that
// `message` belongs to, which is never sent.
bool bus_takes(sd_bus_message* message, const std::string& text) {
    sd_bus_message* made = nullptr;
    int r = sd_bus_message_new_signal(sd_bus_message_get_bus(message), &made, object_path,
                                      player_interface, "Seeked");
    // Taken over before `r` is looked at, so every way out drops the reference; after a failure
    // `made` is still null and nothing is released.
    message_ptr trial(made);
    return r >= 0 && sd_bus_message_append(trial.get(), "s", text.c_str()) >= 0;
}

// Reads the title slot into the metadata, a new track when what is shown changed. A reply that
// reads it first does not take the announcement away: that compares the tracks.
void refresh_metadata() {
    title_snapshot texts = read_title_slot(now_playing());
    // An unchanged generation spares the conversions below. The test of `tracks` lets the very
    // first call through, when both generations may still be 0.
    if (texts.generation == mpris.generation && mpris.tracks > 0) {
        return;
    }
    mpris.generation = texts.generation;
    mpris_metadata& shown = mpris.metadata;
    std::string url = public_url(texts.address, mpris.cwd);
    std::string title = shown_title(bus_text(texts.title), bus_text(texts.station_name), url);
    std::string artist = bus_text(texts.artist);
    // A new generation need not show: a station name that arrives while a song title is set
    // changes none of these three, and the track stays the same.
    if (mpris.tracks > 0 && url == shown.url && title == shown.title && artist == shown.artist) {
        return;
    }
    shown.url = url;
    shown.title = title;
    shown.artist = artist;
    mpris.tracks++;
    // Clients tell tracks apart by this path, so it comes from the counter and not from the title:
    // a song that comes round again after another gets a new path.
    shown.track_id = "/veltramonde/track/" + std::to_string(mpris.tracks);
}

int get_metadata(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                 sd_bus_error*) {
    refresh_metadata();
    return append_metadata(reply, mpris.metadata);
}

int get_true(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
             sd_bus_error*) {
    // sd-bus reads a "b" argument as an int, not as a C++ bool.
    return sd_bus_message_append(reply, "b", 1);
}

int get_false(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
              sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 0);
}

int get_identity(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                 sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "veltramonde");
}

int get_nothing(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                sd_bus_error*) {
    // For an array the value after the type string is the number of elements, so 0 appends an
    // empty list.
    return sd_bus_message_append(reply, "as", 0);
}

// Serves Rate, MinimumRate and MaximumRate alike, which makes the range the single value 1.0.
int get_rate(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
             sd_bus_error*) {
    return sd_bus_message_append(reply, "d", 1.0);
}

// The rate stays 1.0 whatever is written; 0.0 pauses, as the MPRIS interface asks.
int write_rate(sd_bus*, const char*, const char*, const char*, sd_bus_message* value, void*,
               sd_bus_error*) {
    double rate;
    int r = sd_bus_message_read(value, "d", &rate);
    // `rate` has no value after a failed read, so `r` has to be tested first.
    if (r >= 0 && rate == 0.0 && !mpris.ending) {
        set_pause(controls, true, stdout);
    }
    return r;
}

int get_status(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
               sd_bus_error*) {
    bool paused = controls.paused.load(std::memory_order_relaxed);
    return sd_bus_message_append(reply, "s", paused ? "Paused" : "Playing");
}

// The gain as the decimal number it stands for: one step up from 1.0 reads 1.1, not the
// 1.1000000238 that widening the single-precision value would give.
double shown_volume(float volume) {
    char text[32];
    // to_chars writes the shortest text that reads back as the same float, and no terminating
    // zero: one byte of the buffer is held back for it.
    auto written = std::to_chars(text, text + sizeof text - 1, volume);
    *written.ptr = '\0';
    return std::strtod(text, nullptr);
}

int get_volume(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
               sd_bus_error*) {
    return sd_bus_message_append(reply, "d",
                                 shown_volume(controls.volume.load(std::memory_order_relaxed)));
}

// A written volume is limited to the gain's range and, when it changes the gain, drawn as the
// volume keys draw it.
int write_volume(sd_bus*, const char*, const char*, const char*, sd_bus_message* value, void*,
                 sd_bus_error* error) {
    double wanted;
    int r = sd_bus_message_read(value, "d", &wanted);
    if (r < 0) {
        return r;
    }
    // `limited_volume` would turn NaN into the minimum and so mute the player, hence the error
    // here. Infinities pass and end at the limits, 0.0 or 2.0.
    if (std::isnan(wanted)) {
        return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "Volume inválido");
    }
    if (!mpris.ending) {
        set_volume(controls, wanted, stdout);
    }
    return 0;
}

// The position is in microseconds, as MPRIS counts it. Its vtable entry has no change flag and
// `announce_changes` leaves it out, so clients have to ask for it.
int get_position(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                 sd_bus_error*) {
    int64_t position = now_playing().position_us.load(std::memory_order_relaxed);
    return sd_bus_message_append(reply, "x", position);
}

// While the run is ending the action is skipped but the call is still answered, so that a client
// whose call is handled during the final flush gets a reply.
int method_play(sd_bus_message* call, void*, sd_bus_error*) {
    if (!mpris.ending) {
        set_pause(controls, false, stdout);
    }
    return sd_bus_reply_method_return(call, "");
}

// Also serves Stop, so a stop is a pause that Play or PlayPause undoes.
int method_pause(sd_bus_message* call, void*, sd_bus_error*) {
    if (!mpris.ending) {
        set_pause(controls, true, stdout);
    }
    return sd_bus_reply_method_return(call, "");
}

int method_play_pause(sd_bus_message* call, void*, sd_bus_error*) {
    if (!mpris.ending) {
        toggle_pause(controls, stdout);
    }
    return sd_bus_reply_method_return(call, "");
}

int method_quit(sd_bus_message* call, void*, sd_bus_error*) {
    if (!mpris.ending) {
        // This only lowers `running`, so the handler goes on to queue its reply; `stop_mpris` then
        // gives what is still queued time to go out.
        request_quit(controls);
    }
    return sd_bus_reply_method_return(call, "");
}

// Raise, Next, Previous, Seek, SetPosition: the player has nothing of the kind.
int method_nothing(sd_bus_message* call, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(call, "");
}

// A bus client never makes the player open an address.
int method_open_uri(sd_bus_message*, void*, sd_bus_error* error) {
    return sd_bus_error_set(error, SD_BUS_ERROR_NOT_SUPPORTED,
                            "O player não abre endereços pelo barramento");
}

// sd-bus keeps a pointer to the table and no copy, so it has to live as long as the connection.
// The CONST flag tells clients that they may keep a value for good; a property whose getter can
// change its answer must not carry it.
const sd_bus_vtable root_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Raise", "", "", method_nothing, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Quit", "", "", method_quit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("CanQuit", "b", get_true, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanRaise", "b", get_false, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("HasTrackList", "b", get_false, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Identity", "s", get_identity, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("SupportedUriSchemes", "as", get_nothing, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("SupportedMimeTypes", "as", get_nothing, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// `announce_changed` passes property names from this table, and sd-bus looks them up here: a name
// that is missing, or that lacks the EMITS_CHANGE flag, makes the signal fail. Writable properties
// carry the UNPRIVILEGED flag as the methods do; without it sd-bus checks the writer's privileges.
const sd_bus_vtable player_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Next", "", "", method_nothing, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Previous", "", "", method_nothing, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Pause", "", "", method_pause, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("PlayPause", "", "", method_play_pause, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Stop", "", "", method_pause, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Play", "", "", method_play, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Seek", "x", "", method_nothing, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetPosition", "ox", "", method_nothing, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("OpenUri", "s", "", method_open_uri, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("Seeked", "x", 0),
    SD_BUS_PROPERTY("PlaybackStatus", "s", get_status, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_WRITABLE_PROPERTY("Rate", "d", get_rate, write_rate, 0,
                             SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE | SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Metadata", "a{sv}", get_metadata, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_WRITABLE_PROPERTY("Volume", "d", get_volume, write_volume, 0,
                             SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE | SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Position", "x", get_position, 0, 0),
    SD_BUS_PROPERTY("MinimumRate", "d", get_rate, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("MaximumRate", "d", get_rate, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanGoNext", "b", get_false, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanGoPrevious", "b", get_false, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanPlay", "b", get_true, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanPause", "b", get_true, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanSeek", "b", get_false, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanControl", "b", get_true, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// The answer to the request for `mpris_bus_name`: when another player holds it, the name of
// this instance is asked for instead, as MPRIS players do.
int name_answered(sd_bus_message* reply, void*, sd_bus_error*) {
    uint32_t result = 0;
    // An error or an unreadable answer leaves the player connected but without a name of its own
    // choosing; returning 0 lets sd-bus carry on.
    if (sd_bus_message_is_method_error(reply, nullptr) ||
        sd_bus_message_read(reply, "u", &result) < 0) {
        return 0;
    }
    // The D-Bus reply code for a name that has an owner. The request was made with flags 0, which
    // in sd-bus means not to queue for the name, so the answer is this one and not "in queue".
    constexpr uint32_t name_exists = 3;
    if (result == name_exists && mpris.bus) {
        // The process id tells instances apart: process 4242 asks for the name ending in
        // ".instance4242".
        std::string instance = std::string(mpris_bus_name) + ".instance" + std::to_string(getpid());
        sd_bus_request_name_async(mpris.bus, nullptr, instance.c_str(), 0, nullptr, nullptr);
    }
    return 0;
}

// Tells the bus what changed since the last announcement.
void announce_changes() {
    std::vector<const char*> changed;
    bool paused = controls.paused.load(std::memory_order_relaxed);
    float volume = controls.volume.load(std::memory_order_relaxed);
    // The new value is noted whether or not its signal can be made, so a failed signal is not
    // repeated on each pass. A pause undone before this runs announces nothing.
    if (paused != mpris.paused) {
        mpris.paused = paused;
        changed.push_back("PlaybackStatus");
    }
    if (volume != mpris.volume) {
        mpris.volume = volume;
        changed.push_back("Volume");
    }
    refresh_metadata();
    // If tracks 4 and 5 came after 3 was announced, one signal covers both, since it carries the
    // values of the moment.
    if (mpris.tracks != mpris.announced_tracks) {
        mpris.announced_tracks = mpris.tracks;
        changed.push_back("Metadata");
    }
    // False speaks of the connection, not of the signals, so closing is all that is left to do.
    if (!changed.empty() && !announce_changed(mpris.bus, changed)) {
        close_bus();
    }
}

// `url`, plain ASCII, cut to the most the bus is sent of one string, never inside a percent
// escape.
std::string fit_for_bus(std::string url) {
    if (url.size() > bus_text_max_bytes) {
        size_t end = bus_text_max_bytes;
        // An escape takes three bytes. A "%" at 4094 would need bytes up to 4096, one past the
        // last allowed, so the cut moves back to 4094; a "%" at 4093 ends exactly at the limit and
        // stays whole.
        size_t percent = url.rfind('%', end - 1);
        if (percent != std::string::npos && percent + 3 > end) {
            end = percent;
        }
        url.resize(end);
    }
    return url;
}

} // namespace

// Gives the address in a form fit to publish. A path becomes absolute and gets the file scheme:
// "my song.mp3" under "/music" ends as "/music/my%20song.mp3". Any other address keeps its scheme,
// host and path and loses its user part, query and fragment, which may hold passwords or access
// keys. The result is ASCII, with other bytes escaped.
std::string public_url(std::string_view address, std::string_view cwd) {
    auto encode = [](std::string_view text, std::string_view keep) {
        std::string out;
        for (char c : text) {
            // Unsigned, because a negative char shifted right would index before the start of
            // `hex`. Each byte is escaped by itself: "é" in UTF-8 becomes "%C3%A9".
            auto byte = static_cast<unsigned char>(c);
            bool plain =
                ascii_letter(c) || ascii_digit(c) || keep.find(c) != std::string_view::npos;
            if (plain) {
                out += c;
            } else {
                static const char hex[] = "0123456789ABCDEF";
                out += '%';
                out += hex[byte >> 4];
                out += hex[byte & 0x0F];
            }
        }
        return out;
    };
    if (address.empty()) {
        return "";
    }
    std::string_view scheme = address_scheme(address);
    bool named = !scheme.empty();
    size_t colon = scheme.size();
    // Only a lower-case "file:" is a path here; other spellings pass as URLs, as written.
    if (!named || scheme == "file") {
        std::string_view path = named ? address.substr(colon + 1) : address;
        // Removes just the two slashes before the authority: "///music/a" leaves "/music/a", which
        // is already absolute.
        if (path.starts_with("//")) {
            path.remove_prefix(2);
        }
        std::string absolute(path);
        if (!path.starts_with("/")) {
            absolute = std::string(cwd) + "/" + absolute;
        }
        // `%` is not in this set, because in a path it is an ordinary character: "100%.mp3"
        // becomes "100%25.mp3". "?" and "#" are escaped as well, or they would start a query or a
        // fragment.
        return fit_for_bus("file://" + encode(absolute, "-._~/!$&'()*+,;=:@"));
    }
    std::string_view rest = address.substr(colon + 1);
    // Cut before the authority is split off, so that a "/" or "@" inside a query is not taken for
    // the end of the host or of the user part. When neither mark is there, npos keeps the whole
    // text.
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string out = encode(scheme, "+-.") + ":";
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        size_t authority_end = rest.find('/');
        std::string_view authority = rest.substr(0, authority_end);
        // The last "@" ends the user part: "a@b:c@host" leaves "host". An "@" in the path is not
        // seen here, since `authority` stops at the first slash.
        size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            authority.remove_prefix(at + 1);
        }
        out += "//" + encode(authority, "-._~!$&'()*+,;=:[]");
        rest = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
    }
    // `%` is kept here because a URL's path is already escaped; escaping it again would turn "%20"
    // into "%2520".
    return fit_for_bus(out + encode(rest, "-._~/!$&'()*+,;=:@%"));
}

// Carries the first error in `r` past the remaining steps and returns it. The track id goes in
// first and unconditionally; an empty URL or artist is left out, and so is any text that
// `bus_takes` refuses, since appending it would fail the whole reply.
int append_metadata(sd_bus_message* message, const mpris_metadata& metadata) {
    int r = sd_bus_message_open_container(message, 'a', "{sv}");
    if (r >= 0) {
        r = sd_bus_message_append(message, "{sv}", "mpris:trackid", "o", metadata.track_id.c_str());
    }
    if (r >= 0 && !metadata.url.empty() && bus_takes(message, metadata.url)) {
        r = sd_bus_message_append(message, "{sv}", "xesam:url", "s", metadata.url.c_str());
    }
    if (r >= 0 && bus_takes(message, metadata.title)) {
        r = sd_bus_message_append(message, "{sv}", "xesam:title", "s", metadata.title.c_str());
    }
    if (r >= 0 && !metadata.artist.empty() && bus_takes(message, metadata.artist)) {
        // MPRIS wants a list of artists: the 1 is the number of strings that follow.
        r = sd_bus_message_append(message, "{sv}", "xesam:artist", "as", 1,
                                  metadata.artist.c_str());
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(message);
    }
    return r;
}

// Sends Metadata in a signal of its own. sd-bus fills a change signal by calling the getters, so
// metadata that cannot be built would otherwise take the status and the volume down with it.
bool announce_changed(sd_bus* bus, const std::vector<const char*>& changed) {
    std::vector<char*> others;
    bool metadata = false;
    for (const char* name : changed) {
        if (std::string_view(name) == "Metadata") {
            metadata = true;
        } else {
            others.push_back(const_cast<char*>(name));
        }
    }
    // A signal that cannot be made is lost by itself: the connection stays, and so does
    // everything else the bus is told.
    if (!others.empty()) {
        // The list is passed without a length; sd-bus stops at this null.
        others.push_back(nullptr);
        sd_bus_emit_properties_changed_strv(bus, object_path, player_interface, others.data());
    }
    if (metadata) {
        sd_bus_emit_properties_changed(bus, object_path, player_interface, "Metadata", nullptr);
    }
    return sd_bus_is_open(bus) > 0;
}

bool process_bus(sd_bus* bus, int limit) {
    for (int step = 0; step < limit; step++) {
        // A positive result means that a step was done and more may wait, 0 that nothing is left,
        // a negative one that the step failed. Reaching `limit` is no failure: the rest is taken
        // up by the next call.
        if (sd_bus_process(bus, nullptr) <= 0) {
            break;
        }
    }
    // Asked of the bus itself, because a failed step need not mean a lost connection. A connection
    // still being set up counts as open.
    return sd_bus_is_open(bus) > 0;
}

// The first of the three that is not empty; before an address is published all of them may be
// empty, and so is the result.
std::string shown_title(std::string_view title, std::string_view station_name,
                        std::string_view url) {
    if (!title.empty()) {
        return std::string(title);
    }
    return std::string(station_name.empty() ? url : station_name);
}

// Notes the controls and the first track before connecting, so that the first pass announces only
// later changes. Without a bus it returns with `mpris.bus` null, and the player runs on with its
// keys alone.
void start_mpris() {
    char folder[4096];
    // getcwd fails when the folder is gone or its path does not fit the buffer; relative addresses
    // are then shown under "/".
    mpris.cwd = getcwd(folder, sizeof folder) ? folder : "/";
    mpris.paused = controls.paused.load(std::memory_order_relaxed);
    mpris.volume = controls.volume.load(std::memory_order_relaxed);
    refresh_metadata();
    mpris.announced_tracks = mpris.tracks;
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) {
        return;
    }
    // Stored before the set-up goes on, because `close_bus` below works on `mpris.bus`, as
    // `name_answered` does later.
    mpris.bus = bus;
    // The objects come before the name: a client that sees the name appear may call at once and
    // has to find them.
    if (sd_bus_add_object_vtable(bus, nullptr, object_path, root_interface, root_vtable, nullptr) <
            0 ||
        sd_bus_add_object_vtable(bus, nullptr, object_path, player_interface, player_vtable,
                                 nullptr) < 0 ||
        sd_bus_request_name_async(bus, nullptr, mpris_bus_name, 0, name_answered, nullptr) < 0) {
        close_bus();
    }
}

int mpris_wait_on(pollfd* fds, int capacity, int* timeout_ms) {
    // Asks for room for both descriptors even if one is used. The bus takes index 0 and the wake
    // descriptor index 1, where `serve_mpris` looks for it.
    if (!mpris.bus || capacity < 2) {
        return 0;
    }
    int fd = sd_bus_get_fd(mpris.bus);
    // Asked again before each wait, as the events sd-bus waits for change with its queues.
    int events = sd_bus_get_events(mpris.bus);
    if (fd < 0 || events < 0) {
        close_bus();
        return 0;
    }
    fds[0] = {fd, static_cast<short>(events), 0};
    int count = 1;
    int wake = now_playing().wake_fd.load(std::memory_order_relaxed);
    if (wake >= 0) {
        fds[count++] = {wake, POLLIN, 0};
    }
    uint64_t due;
    // `due` is a point in time on the monotonic clock, not a length; UINT64_MAX stands for no
    // timeout.
    if (sd_bus_get_timeout(mpris.bus, &due) >= 0 && due != UINT64_MAX) {
        uint64_t now = now_us();
        // Rounded up: with 1 us left, (1 + 999) / 1000 waits 1 ms, where rounding down would make
        // the poll return at once over and over. The comparison comes first because the unsigned
        // difference would wrap for a time already past.
        uint64_t wait_ms = due > now ? (due - now + 999) / 1000 : 0;
        // The wait is only ever shortened: 50 ms from the caller stays when 200 are due here,
        // while -1 gives way to whatever is due.
        if (*timeout_ms < 0 || wait_ms < static_cast<uint64_t>(*timeout_ms)) {
            *timeout_ms = static_cast<int>(std::min<uint64_t>(wait_ms, INT32_MAX));
        }
    }
    return count;
}

void serve_mpris(const pollfd* fds, int count) {
    if (!mpris.bus) {
        return;
    }
    // Cleared before `announce_changes` reads the slot. In the other order, a title published
    // between the read and the clearing would lose its wake-up and go unannounced until something
    // else ended the wait.
    if (count > 1 && fds[1].revents) {
        clear_title_wake(now_playing());
    }
    // Runs whatever `revents` holds, since a timeout of sd-bus makes no descriptor readable.
    if (!process_bus(mpris.bus, bus_steps_per_pass)) {
        close_bus();
        return;
    }
    // Comes after the handlers, so what a bus command changed is announced in the same pass.
    announce_changes();
}

void stop_mpris() {
    if (!mpris.bus) {
        return;
    }
    // Set before the flush, because sd_bus_process below may also run handlers, and a command that
    // arrives now must not change the controls or print.
    mpris.ending = true;
    announce_changes();
    uint64_t deadline = now_us() + flush_limit_us;
    // `announce_changes` may just have closed the bus; the loop is then skipped.
    while (mpris.bus) {
        int events = sd_bus_get_events(mpris.bus);
        uint64_t now = now_us();
        // Without POLLOUT nothing waits to be sent, so the loop usually ends well before the
        // limit.
        if (events < 0 || !(events & POLLOUT) || now >= deadline) {
            break;
        }
        pollfd fd = {sd_bus_get_fd(mpris.bus), static_cast<short>(events), 0};
        // The result is not needed: the next turn asks for the events and the clock again, and the
        // deadline ends the loop even if the bus never becomes writable.
        poll(&fd, 1, static_cast<int>((deadline - now + 999) / 1000));
        if (sd_bus_process(mpris.bus, nullptr) < 0) {
            break;
        }
    }
    close_bus();
}
