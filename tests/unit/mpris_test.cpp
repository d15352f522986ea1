// What the desktop shows of an address and which title it shows, and how the player's messages
// fare on a real sd-bus connection when a text in them is refused.
#include "desktop/mpris.h"

#include "direct_bus.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

TEST(public_url, leaves_out_credentials_and_query_and_makes_paths_file_uris) {
    struct url_case {
        const char* name;
        std::string address, url;
    } cases[] = {
        {"plain", "http://radio.example/live.mp3", "http://radio.example/live.mp3"},
        {"user and password", "https://ana:segredo@radio.example:8443/live",
         "https://radio.example:8443/live"},
        {"user alone", "http://ana@radio.example/", "http://radio.example/"},
        {"a query", "http://radio.example/live?token=abc&x=1", "http://radio.example/live"},
        {"a query and a fragment", "http://h/a?q#f", "http://h/a"},
        {"an @ in the query only", "http://h/a?mail=a@b", "http://h/a"},
        {"no path", "http://h", "http://h"},
        {"bytes outside ASCII",
         "http://h/r\xc3\xa1"
         "dio m",
         "http://h/r%C3%A1dio%20m"},
        {"an absolute path", "/música/a b.ogg", "file:///m%C3%BAsica/a%20b.ogg"},
        {"a relative path", "songs/a.ogg", "file:///home/u/songs/a.ogg"},
        {"a file: address", "file:a.ogg", "file:///home/u/a.ogg"},
        {"a file:// address", "file:///tmp/a.ogg", "file:///tmp/a.ogg"},
        {"a relative path with a colon after a slash", "dir/a:b.ogg", "file:///home/u/dir/a:b.ogg"},
        {"a colon after a digit first", "1x:a.ogg", "file:///home/u/1x:a.ogg"},
        // Only a lower-case "file:" is taken for a path; other schemes stay as written.
        {"an upper-case FILE: address", "FILE:a.ogg", "FILE:a.ogg"},
        {"a drive letter", "C:\\a.ogg", "C:%5Ca.ogg"},
        {"nothing", "", ""},
    };
    for (const url_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(public_url(c.address, "/home/u"), c.url);
    }
}

// An address of megabytes is cut to what the bus is sent of one string, never inside one of
// the escapes that the address was written in.
TEST(public_url, a_long_address_is_cut_at_4_kib_before_an_escape_that_would_not_fit) {
    struct long_case {
        const char* name;
        std::string address;
        size_t length;
    } cases[] = {
        // "http://h/" is 9 bytes.
        {"ASCII past the bound", "http://h/" + std::string(8'000'000, 'a'), 4096},
        {"ASCII up to the bound", "http://h/" + std::string(4087, 'a'), 4096},
        {"an escape that fits to its last byte", "http://h/" + std::string(4084, 'a') + "\xc3\xa1",
         4096},
        {"an escape cut after its first byte", "http://h/" + std::string(4086, 'a') + " b", 4095},
        {"an escape cut after its percent sign", "http://h/" + std::string(4085, 'a') + " b", 4094},
        // "file:///" is 8 bytes.
        {"a path of bytes outside ASCII", "/" + std::string(3'000'000, '\xe1'), 4094},
    };
    for (const long_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string url = public_url(c.address, "/home/u");
        EXPECT_EQ(url.size(), c.length);
        EXPECT_TRUE(url.starts_with("http://h/aaaa") || url.starts_with("file:///%E1%E1")) << url;
        size_t percent = url.rfind('%');
        EXPECT_TRUE(percent == std::string::npos || percent + 3 <= url.size()) << url.substr(4000);
    }
}

TEST(shown_title, is_the_song_else_the_station_else_the_address) {
    EXPECT_EQ(shown_title("Song", "Station", "http://h/"), "Song");
    EXPECT_EQ(shown_title("", "Station", "http://h/"), "Station");
    EXPECT_EQ(shown_title("", "", "http://h/"), "http://h/");
}

// Text that sd-bus refuses in a string, one of each kind.
const std::vector<std::pair<const char*, std::string>> refused_texts = {
    {"U+FDD0", "a\xEF\xB7\x90"
               "b"},
    {"U+FFFE", "a\xEF\xBF\xBE"
               "b"},
    {"U+10FFFF", "a\xF4\x8F\xBF\xBF"
                 "b"},
    {"a surrogate", "a\xED\xA0\x80"
                    "b"},
    {"no UTF-8 at all", "a\xE7"
                        "b"},
};

// The members of the a{sv} of strings (or of one array of strings) that `message` holds.
std::map<std::string, std::string> metadata_members(sd_bus_message* message) {
    std::map<std::string, std::string> members;
    if (sd_bus_message_enter_container(message, 'a', "{sv}") <= 0) {
        return members;
    }
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
        const char* key = nullptr;
        const char* type = nullptr;
        const char* value = "";
        sd_bus_message_read(message, "s", &key);
        sd_bus_message_peek_type(message, nullptr, &type);
        std::string wanted = type ? type : "";
        if (wanted == "as") {
            sd_bus_message_read(message, "v", "as", 1, &value);
        } else if (wanted == "s" || wanted == "o") {
            sd_bus_message_read(message, "v", wanted.c_str(), &value);
        } else {
            sd_bus_message_skip(message, "v");
        }
        members[key] = value;
        sd_bus_message_exit_container(message);
    }
    sd_bus_message_exit_container(message);
    return members;
}

TEST(append_metadata, a_member_whose_text_sd_bus_refuses_is_left_out_and_the_message_goes) {
    direct_bus bus;
    ASSERT_TRUE(bus.started);
    const mpris_metadata plain{"/veltramonde/track/3", "http://h/r%C3%A1dio", "Canção", "Eu"};
    struct metadata_case {
        std::string name;
        mpris_metadata metadata;
        std::map<std::string, std::string> members;
    };
    std::vector<metadata_case> cases = {
        {"all taken",
         plain,
         {{"mpris:trackid", plain.track_id},
          {"xesam:url", plain.url},
          {"xesam:title", plain.title},
          {"xesam:artist", plain.artist}}},
        {"no address and no artist",
         {plain.track_id, "", "Canção", ""},
         {{"mpris:trackid", plain.track_id}, {"xesam:title", "Canção"}}},
    };
    for (const auto& [kind, text] : refused_texts) {
        cases.push_back({std::string("the title: ") + kind,
                         {plain.track_id, plain.url, text, plain.artist},
                         {{"mpris:trackid", plain.track_id},
                          {"xesam:url", plain.url},
                          {"xesam:artist", plain.artist}}});
        cases.push_back({std::string("the artist and the address: ") + kind,
                         {plain.track_id, text, plain.title, text},
                         {{"mpris:trackid", plain.track_id}, {"xesam:title", plain.title}}});
    }
    for (const metadata_case& c : cases) {
        SCOPED_TRACE(c.name);
        sd_bus_message* message = nullptr;
        ASSERT_GE(sd_bus_message_new_signal(bus.client, &message, "/org/mpris/MediaPlayer2",
                                            "org.freedesktop.DBus.Properties", "Changed"),
                  0);
        EXPECT_GE(append_metadata(message, c.metadata), 0);
        // Sealed as sd-bus seals a message it sends, then read back.
        ASSERT_GE(sd_bus_message_seal(message, 1, 0), 0);
        ASSERT_GE(sd_bus_message_rewind(message, true), 0);
        EXPECT_EQ(metadata_members(message), c.members);
        sd_bus_message_unref(message);
    }
}

// What the server end of a direct bus saw: the properties named in each PropertiesChanged.
struct seen_changes {
    std::vector<std::vector<std::string>> signals;
};

int on_properties_changed(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* seen = static_cast<seen_changes*>(userdata);
    const char* interface = nullptr;
    std::vector<std::string> names;
    if (sd_bus_message_read(message, "s", &interface) < 0 ||
        sd_bus_message_enter_container(message, 'a', "{sv}") < 0) {
        return 0;
    }
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
        const char* name = nullptr;
        sd_bus_message_read(message, "s", &name);
        names.push_back(name);
        sd_bus_message_skip(message, "v");
        sd_bus_message_exit_container(message);
    }
    seen->signals.push_back(names);
    return 0;
}

int get_status_for_test(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                        void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "Paused");
}

int get_volume_for_test(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                        void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "d", 0.5);
}

// A Metadata whose title sd-bus refuses, appended as it is: the failure that a title which
// was not cleaned would meet.
int get_refused_metadata(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                         void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "a{sv}", 1, "xesam:title", "s",
                                 "a\xEF\xBF\xBE"
                                 "b");
}

const sd_bus_vtable refusing_player[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("PlaybackStatus", "s", get_status_for_test, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Metadata", "a{sv}", get_refused_metadata, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Volume", "d", get_volume_for_test, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END,
};

TEST(announce_changed, a_metadata_that_cannot_be_sent_takes_neither_the_others_nor_the_bus) {
    direct_bus bus;
    ASSERT_TRUE(bus.ready());
    ASSERT_GE(sd_bus_add_object_vtable(bus.client, nullptr, "/org/mpris/MediaPlayer2",
                                       "org.mpris.MediaPlayer2.Player", refusing_player, nullptr),
              0);
    seen_changes seen;
    ASSERT_GE(sd_bus_match_signal(bus.server, nullptr, nullptr, "/org/mpris/MediaPlayer2",
                                  "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                  on_properties_changed, &seen),
              0);
    struct announce_case {
        const char* name;
        std::vector<const char*> changed;
        std::vector<std::string> announced; // none: nothing can go out
    } cases[] = {
        {"status, metadata and volume",
         {"PlaybackStatus", "Metadata", "Volume"},
         {"PlaybackStatus", "Volume"}},
        {"metadata first", {"Metadata", "PlaybackStatus"}, {"PlaybackStatus"}},
        {"metadata alone", {"Metadata"}, {}},
    };
    for (const announce_case& c : cases) {
        SCOPED_TRACE(c.name);
        seen.signals.clear();
        EXPECT_TRUE(announce_changed(bus.client, c.changed));
        EXPECT_GT(sd_bus_is_open(bus.client), 0);
        // A Ping after the announcement: once its answer is back, whatever was sent before it
        // has been seen.
        bool answered = false;
        sd_bus_slot* slot = nullptr;
        ASSERT_GE(sd_bus_call_method_async(
                      bus.client, &slot, nullptr, "/", "org.freedesktop.DBus.Peer", "Ping",
                      [](sd_bus_message*, void* done, sd_bus_error*) {
                          *static_cast<bool*>(done) = true;
                          return 0;
                      },
                      &answered, ""),
                  0);
        ASSERT_TRUE(bus.run_until([&] { return answered; }));
        sd_bus_slot_unref(slot);
        std::vector<std::vector<std::string>> wanted;
        if (!c.announced.empty()) {
            wanted.push_back(c.announced);
        }
        EXPECT_EQ(seen.signals, wanted);
    }
}

} // namespace
