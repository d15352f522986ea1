// The player on a private session bus (MPRIS), driven by playerctl and dbus-send: what it tells
// the desktop, the bus's controls printed exactly as the keys print them, quitting from the bus
// at every stage, two players on one bus, and a bus that is missing, stopped or gone.
#include "harness.h"
#include "session_bus.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <unistd.h>

using namespace e2e;
using namespace e2e::texts;

namespace {

constexpr size_t rate = output_rate;

struct media_files {
    temp_dir dir;
    std::string tone;    // 60 s of 440 Hz, MP3
    std::string sweep;   // 8 s of a sweep at 0.7 of full scale, PCM
    std::string chained; // Ogg: 2 s titled "Canção A" by "Eu", then 30 s of "Song B" by "Tu"
};

const media_files& media() {
    static std::unique_ptr<media_files> files = [] {
        auto made = std::make_unique<media_files>();
        made->tone = made->dir.file("tone.mp3");
        make_media("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=60", made->tone);
        made->sweep = made->dir.file("sweep.wav");
        make_media("-f lavfi -i \"aevalsrc=exprs=0.7*sin(2*PI*(300*t+20*t*t))|"
                   "0.7*cos(2*PI*(300*t+20*t*t)):s=44100:d=8\" -c:a pcm_s16le",
                   made->sweep);
        made->chained = made->dir.file("chained.ogg");
        make_chained_ogg(made->chained,
                         {{440, 2, 44100, 2, "-metadata TITLE='Canção A' -metadata ARTIST=Eu"},
                          {660, 30, 44100, 2, "-metadata TITLE='Song B' -metadata ARTIST=Tu"}});
        return made;
    }();
    return *files;
}

session_bus& bus() {
    session_bus* shared = shared_session_bus();
    if (!shared) {
        throw std::runtime_error("no session bus");
    }
    return *shared;
}

// Waits until `p` plays and holds the first player name on `on`.
void wait_playing_on_bus(player& p, const session_bus& on, const std::string& name = mpris_name) {
    ASSERT_TRUE(p.wait_raw_mode());
    ASSERT_TRUE(wait_sound_for(p, 0.1));
    ASSERT_TRUE(wait_bus_name(on, name));
}

// Waits until `check` holds for `what` read again and again, and returns the last reading.
template <typename read_fn>
std::string wait_reading(read_fn read, const std::string& wanted, duration timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
        last = read();
        if (last == wanted) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    return last;
}

// ---------------------------------------------------------------------------------------------
// What the desktop is told.

TEST(mpris_properties, both_interfaces_say_what_the_player_can_and_cannot_do) {
    player p(on_bus(bus(), media().tone));
    wait_playing_on_bus(p, bus());
    std::string root = bus_properties(bus(), mpris_name, "org.mpris.MediaPlayer2");
    for (const char* expected : {
             "string \"CanQuit\" variant boolean true )",
             "string \"CanRaise\" variant boolean false )",
             "string \"HasTrackList\" variant boolean false )",
             "string \"Identity\" variant string \"veltramonde\" )",
             "string \"SupportedUriSchemes\" variant array [ ] )",
             "string \"SupportedMimeTypes\" variant array [ ] )",
         }) {
        EXPECT_NE(root.find(expected), std::string::npos) << expected << "\nin: " << root;
    }
    std::string controls = bus_properties(bus(), mpris_name, "org.mpris.MediaPlayer2.Player");
    for (const char* expected : {
             "string \"PlaybackStatus\" variant string \"Playing\" )",
             "string \"Rate\" variant double 1 )",
             "string \"MinimumRate\" variant double 1 )",
             "string \"MaximumRate\" variant double 1 )",
             "string \"Volume\" variant double 1 )",
             "string \"CanGoNext\" variant boolean false )",
             "string \"CanGoPrevious\" variant boolean false )",
             "string \"CanPlay\" variant boolean true )",
             "string \"CanPause\" variant boolean true )",
             "string \"CanSeek\" variant boolean false )",
             "string \"CanControl\" variant boolean true )",
             "string \"Metadata\" variant array [",
             "string \"Position\" variant int64 ",
         }) {
        EXPECT_NE(controls.find(expected), std::string::npos) << expected << "\nin: " << controls;
    }
    // The position counts the audio played, in microseconds.
    long first = std::stol(playerctl(bus(), "veltramonde", "position --format '{{position}}'"));
    std::this_thread::sleep_for(500ms);
    long later = std::stol(playerctl(bus(), "veltramonde", "position --format '{{position}}'"));
    EXPECT_GT(later - first, 300000);
    EXPECT_LT(later - first, 1500000);

    // A bus client cannot make the player open anything, and the methods of a player with
    // one endless track do nothing at all.
    std::string refused = bus_call(bus(), mpris_name, "org.mpris.MediaPlayer2.Player.OpenUri",
                                   "string:file:///etc/passwd");
    EXPECT_NE(refused.find("Error org.freedesktop.DBus.Error.NotSupported"), std::string::npos)
        << refused;
    for (std::string call :
         {"org.mpris.MediaPlayer2.Player.Next", "org.mpris.MediaPlayer2.Player.Previous",
          "org.mpris.MediaPlayer2.Player.Seek int64:5000000",
          "org.mpris.MediaPlayer2.Player.SetPosition "
          "objpath:/veltramonde/track/1 int64:0",
          "org.mpris.MediaPlayer2.Raise"}) {
        SCOPED_TRACE(call);
        std::string method = call.substr(0, call.find(' '));
        std::string arguments =
            call.find(' ') == std::string::npos ? "" : call.substr(call.find(' '));
        EXPECT_NE(bus_call(bus(), mpris_name, method, arguments).find("method return"),
                  std::string::npos);
    }
    EXPECT_EQ(playerctl(bus(), "veltramonde", "status"), "Playing");
    p.pump(100ms);
    EXPECT_EQ(p.out, banner);
    quit_in_order(p);
    EXPECT_EQ(p.out, banner + closing);
    EXPECT_EQ(p.errors(), "");
}

TEST(mpris_metadata, a_chained_ogg_gives_each_song_its_title_artist_and_track) {
    std::unique_ptr<player> watcher = follow_player(
        bus(), {"metadata", "--format", "{{mpris:trackid}}|{{title}}|{{artist}}|{{xesam:url}}"});
    player p(on_bus(bus(), media().chained));
    wait_playing_on_bus(p, bus());
    std::string url = "file://" + media().chained;
    ASSERT_TRUE(watcher->wait_stdout("|Canção A|Eu|" + url + "\n"));
    ASSERT_TRUE(watcher->wait_stdout("|Song B|Tu|" + url + "\n"));
    // One line per song (the first ones may still show the address before the comments are
    // read), each with a track of its own outside /org/mpris.
    std::vector<std::string> tracks;
    for (size_t at = 0; at < watcher->out.size();) {
        size_t end = watcher->out.find('\n', at);
        std::string line = watcher->out.substr(at, end - at);
        at = end + 1;
        // playerctl quotes an object path.
        std::string track = line.substr(0, line.find('|'));
        EXPECT_EQ(track.rfind("'/", 0), 0u) << line;
        EXPECT_EQ(track.rfind("'/org/mpris", 0), std::string::npos) << line;
        tracks.push_back(track);
    }
    ASSERT_GE(tracks.size(), 2u);
    EXPECT_NE(tracks[tracks.size() - 1], tracks[tracks.size() - 2]);
    quit_in_order(p);
    EXPECT_EQ(p.out, banner + closing);
}

TEST(mpris_metadata, the_title_falls_back_to_the_station_then_the_address_never_a_password) {
    std::string body = read_file(media().tone);
    http_server server([&](const http_request& request, int socket) {
        if (request.path == "/list.m3u") {
            send_all(socket,
                     http_response(200, server.url("/named.mp3") + "\n", "audio/x-mpegurl"));
            return;
        }
        std::string named = request.path.starts_with("/named") ? "icy-name: R\xe1"
                                                                 "dio Teste\r\n"
                                                               : "";
        send_all(socket, "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n" + named + "\r\n");
        send_all(socket, body);
    });
    std::string base = server.url("/");
    std::string host = base.substr(0, base.size() - 1).substr(std::string("http://").size());
    struct name_case {
        const char* name;
        std::string address;
        std::string title, url;
    } cases[] = {
        {"icy-name, read as Windows-1252", server.url("/named.mp3"), "Rádio Teste",
         server.url("/named.mp3")},
        {"no name: the address without user, password or query",
         "http://ana:segredo@" + host + "/plain.mp3?token=abc", "http://" + host + "/plain.mp3",
         "http://" + host + "/plain.mp3"},
        {"a playlist: the entry that plays", server.url("/list.m3u"), "Rádio Teste",
         server.url("/named.mp3")},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.name);
        player p(on_bus(bus(), c.address));
        wait_playing_on_bus(p, bus());
        auto read = [&] {
            return playerctl(bus(), "veltramonde", "metadata --format '{{title}}|{{xesam:url}}'");
        };
        EXPECT_EQ(wait_reading(read, c.title + "|" + c.url), c.title + "|" + c.url);
        quit_in_order(p);
    }
}

TEST(mpris_metadata, directory_mode_names_the_station_from_the_list_over_the_streams_name) {
    std::string body = read_file(media().tone);
    http_server server([&](const http_request& request, int socket) {
        if (request.path == "/stations") {
            send_all(socket, http_response(200, "[{\"nome_radio\":\"Onda Azul\",\"url\":\"" +
                                                    server.url("/stream.mp3") + "\"}]"));
            return;
        }
        send_all(socket, "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-name: Outro\r\n\r\n");
        send_all(socket, body);
    });
    temp_dir work;
    write_station_config(work, server.url("/stations"));
    run_options options = on_bus(bus(), "");
    options.args = {"-a"};
    options.cwd = work.path;
    player p(options);
    ASSERT_TRUE(p.wait_stdout("]: "));
    p.send("0\n");
    wait_playing_on_bus(p, bus());
    auto read = [&] {
        return playerctl(bus(), "veltramonde", "metadata --format '{{title}}|{{xesam:url}}'");
    };
    std::string wanted = "Onda Azul|" + server.url("/stream.mp3");
    EXPECT_EQ(wait_reading(read, wanted), wanted);
    quit_in_order(p);
}

// ---------------------------------------------------------------------------------------------
// The bus's controls act and print as the keys do.

TEST(mpris_controls, pause_play_and_stop_print_the_keys_status_lines_to_the_byte) {
    struct step {
        const char* method; // of org.mpris.MediaPlayer2.Player
        std::string key;    // the key that has the same effect here, or none
        const char* status; // PlaybackStatus afterwards
    };
    const step steps[] = {
        {"Play", "", "Playing"},  {"Pause", "p", "Paused"},     {"Pause", "", "Paused"},
        {"Play", "p", "Playing"}, {"PlayPause", "p", "Paused"}, {"PlayPause", "p", "Playing"},
        {"Stop", "p", "Paused"},  {"Stop", "", "Paused"},       {"PlayPause", "p", "Playing"},
    };
    std::unique_ptr<player> watcher = follow_player(bus(), {"status"});
    player by_bus(on_bus(bus(), media().tone));
    wait_playing_on_bus(by_bus, bus());
    player by_keys(on_terminal(media().tone));
    ASSERT_TRUE(by_keys.wait_raw_mode());
    ASSERT_TRUE(wait_sound_for(by_keys, 0.1));
    std::string expected = banner, statuses = "Playing\n";
    for (const step& s : steps) {
        SCOPED_TRACE(std::string(s.method) + " to " + s.status);
        std::string reply =
            bus_call(bus(), mpris_name, std::string("org.mpris.MediaPlayer2.Player.") + s.method);
        EXPECT_NE(reply.find("method return"), std::string::npos) << reply;
        by_keys.send(s.key);
        if (!s.key.empty()) {
            bool paused = std::string(s.status) == "Paused";
            expected += paused ? paused_line : playing_line;
            statuses += std::string(s.status) + "\n";
        }
        ASSERT_TRUE(by_keys.wait_stdout(expected));
        ASSERT_TRUE(by_bus.wait_stdout(expected));
        EXPECT_EQ(by_bus.out, by_keys.out);
        EXPECT_EQ(playerctl(bus(), "veltramonde", "status"), s.status);
    }
    // Every change of status reached the bus, none twice.
    ASSERT_TRUE(watcher->wait_stdout(statuses));
    EXPECT_EQ(watcher->out, statuses);
    quit_in_order(by_bus);
    quit_in_order(by_keys);
    EXPECT_EQ(by_bus.out, by_keys.out);
    EXPECT_EQ(by_bus.errors(), "");
}

TEST(mpris_controls, rate_0_pauses_as_pause_does_and_other_rates_leave_it_playing_at_1_0) {
    std::unique_ptr<player> watcher = follow_player(bus(), {"status"});
    player p(on_bus(bus(), media().tone));
    wait_playing_on_bus(p, bus());
    auto set_rate = [&](const std::string& rate) {
        std::string reply = bus_call(bus(), mpris_name, "org.freedesktop.DBus.Properties.Set",
                                     "string:org.mpris.MediaPlayer2.Player string:Rate "
                                     "variant:double:" +
                                         rate);
        EXPECT_NE(reply.find("method return"), std::string::npos) << reply;
    };
    auto rate_is_1 = [&] {
        return bus_properties(bus(), mpris_name, "org.mpris.MediaPlayer2.Player")
                   .find("string \"Rate\" variant double 1 )") != std::string::npos;
    };
    struct rate_case {
        const char* rate;
        std::string shown; // what the pause key prints for it, or nothing
        const char* status;
    } cases[] = {
        {"2.0", "", "Playing"},         {"nan", "", "Playing"}, {"-1.0", "", "Playing"},
        {"0.0", paused_line, "Paused"}, {"0.0", "", "Paused"}, // paused already: as Pause
    };
    std::string expected = banner;
    for (const rate_case& c : cases) {
        SCOPED_TRACE(c.rate);
        set_rate(c.rate);
        expected += c.shown;
        ASSERT_TRUE(p.wait_stdout(expected));
        EXPECT_EQ(playerctl(bus(), "veltramonde", "status"), c.status);
        EXPECT_TRUE(rate_is_1());
        EXPECT_EQ(p.out, expected);
    }
    ASSERT_TRUE(watcher->wait_stdout("Playing\nPaused\n"));
    EXPECT_EQ(watcher->out, "Playing\nPaused\n");
    quit_in_order(p);
    EXPECT_EQ(p.out, expected + closing);
}

TEST(mpris_controls, volume_writes_scale_the_samples_and_are_limited_to_2_0) {
    const double full = 0.7 * 32767;
    std::unique_ptr<player> watcher = follow_player(bus(), {"volume"});
    player p(on_bus(bus(), media().sweep));
    wait_playing_on_bus(p, bus());
    size_t start = first_sound(p.samples());
    struct write_case {
        std::string command; // playerctl's, or dbus-send's Properties.Set
        std::string shown;   // what the keys print for that gain
        std::string read;    // Volume afterwards
        double gain;
    } cases[] = {
        {"playerctl 0.5", volume_bar(5, "0.5"), "0.500000", 0.5},
        {"dbus-send 5.0", volume_bar(20, "2.0"), "2.000000", 2.0},
        {"dbus-send 2.0", "", "2.000000", 2.0}, // no change: nothing printed
    };
    std::string expected = banner;
    for (const write_case& c : cases) {
        SCOPED_TRACE(c.command);
        if (c.command.starts_with("playerctl")) {
            playerctl(bus(), "veltramonde", "volume " + c.command.substr(10));
        } else {
            bus_call(bus(), mpris_name, "org.freedesktop.DBus.Properties.Set",
                     "string:org.mpris.MediaPlayer2.Player string:Volume variant:double:" +
                         c.command.substr(10));
        }
        expected += c.shown;
        ASSERT_TRUE(p.wait_stdout(expected));
        EXPECT_EQ(playerctl(bus(), "veltramonde", "volume"), c.read);
        size_t mark = p.audio_bytes() / 4;
        ASSERT_TRUE(p.wait_audio_bytes((mark + key_effect_frames + rate / 10) * 4));
        std::vector<int16_t> audio = p.samples();
        size_t from = mark + key_effect_frames;
        ASSERT_LT(from + rate / 10, start + rate * 8) << "the sweep ended before it was measured";
        for (int channel : {0, 1}) {
            double wanted = std::min(full * c.gain, 32767.0);
            EXPECT_NEAR(peak(audio, channel, from, rate / 10), wanted, wanted * 0.01);
        }
    }
    EXPECT_EQ(p.out, expected);
    ASSERT_TRUE(watcher->wait_stdout("0.500000\n2.000000\n"));
    quit_in_order(p);
    EXPECT_EQ(p.out, expected + closing);
}

TEST(mpris_controls,
     a_key_and_a_bus_toggle_at_the_same_moment_both_act_once_and_keys_reach_the_bus) {
    std::unique_ptr<player> watcher =
        follow_player(bus(), {"metadata", "--format", "{{status}}_{{volume}}"});
    player p(on_bus(bus(), media().tone));
    wait_playing_on_bus(p, bus());
    std::string expected = banner;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        std::thread call(
            [&] { bus_call(bus(), mpris_name, "org.mpris.MediaPlayer2.Player.PlayPause"); });
        p.send("p");
        call.join();
        expected += paused_line + playing_line;
        ASSERT_TRUE(p.wait_stdout(expected));
        EXPECT_EQ(playerctl(bus(), "veltramonde", "status"), "Playing");
    }
    // What the keys change reaches the bus as well.
    p.send("p+");
    expected += paused_line + volume_bar(11, "1.1");
    ASSERT_TRUE(p.wait_stdout(expected));
    // Announced by themselves (before any call wakes the bus side), not only there to be read.
    auto last_line = [&] {
        watcher->pump();
        std::string text = watcher->out;
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        // playerctl writes the volume with every digit of the double.
        return text.substr(text.rfind('\n') + 1).substr(0, 10);
    };
    EXPECT_EQ(wait_reading(last_line, "Paused_1.1"), "Paused_1.1") << watcher->out;
    EXPECT_EQ(playerctl(bus(), "veltramonde", "status"), "Paused");
    EXPECT_EQ(playerctl(bus(), "veltramonde", "volume"), "1.100000");
    quit_in_order(p);
    EXPECT_EQ(p.out, expected + closing);
}

TEST(mpris_controls, two_players_on_one_bus_each_answer_to_their_own_name) {
    player first(on_bus(bus(), media().tone));
    wait_playing_on_bus(first, bus());
    player second(on_bus(bus(), media().tone));
    std::string instance = mpris_instance_name(second.pid);
    wait_playing_on_bus(second, bus(), instance);
    std::string listed = bus_client(bus(), "playerctl --list-all");
    EXPECT_NE(listed.find("veltramonde\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("veltramonde.instance" + std::to_string(second.pid) + "\n"),
              std::string::npos)
        << listed;
    bus_call(bus(), instance, "org.mpris.MediaPlayer2.Player.Pause");
    ASSERT_TRUE(second.wait_stdout(banner + paused_line));
    bus_call(bus(), instance, "org.mpris.MediaPlayer2.Quit");
    EXPECT_EQ(second.wait_code(), 0);
    EXPECT_EQ(second.out, banner + paused_line + closing);
    first.pump(100ms);
    EXPECT_EQ(first.out, banner);
    EXPECT_EQ(playerctl(bus(), "veltramonde", "status"), "Playing");
    bus_call(bus(), mpris_name, "org.mpris.MediaPlayer2.Quit");
    EXPECT_EQ(first.wait_code(), 0);
    EXPECT_EQ(first.out, banner + closing);
}

// ---------------------------------------------------------------------------------------------
// Quitting from the bus.

TEST(mpris_quit, quit_ends_the_run_in_order_while_playing_paused_or_with_nothing_typed) {
    struct quit_case {
        const char* name;
        input_kind input;
        const char* before; // a method called first, or none
        std::string shown;
    } cases[] = {
        {"playing", input_kind::terminal, nullptr, ""},
        {"paused", input_kind::terminal, "Pause", paused_line},
        {"nothing ever typed, input a pipe", input_kind::pipe, nullptr, ""},
    };
    for (const quit_case& c : cases) {
        SCOPED_TRACE(c.name);
        run_options options = on_bus(bus(), media().tone);
        options.input = c.input;
        player p(options);
        ASSERT_TRUE(wait_sound_for(p, 0.1));
        ASSERT_TRUE(wait_bus_name(bus(), mpris_name));
        if (c.before) {
            bus_call(bus(), mpris_name, std::string("org.mpris.MediaPlayer2.Player.") + c.before);
            ASSERT_TRUE(p.wait_stdout(banner + c.shown));
        }
        std::string reply = bus_call(bus(), mpris_name, "org.mpris.MediaPlayer2.Quit");
        EXPECT_NE(reply.find("method return"), std::string::npos) << reply;
        EXPECT_EQ(p.wait_code(), 0);
        EXPECT_EQ(p.out, banner + c.shown + closing);
        EXPECT_EQ(p.errors(), "");
        if (c.input == input_kind::terminal) {
            EXPECT_TRUE(p.terminal_settings().c_lflag & ECHO);
        }
    }
}

TEST(mpris_quit, quit_during_set_up_lets_set_up_finish_then_ends_in_order) {
    std::string body = read_file(media().tone);
    std::atomic<bool> quit_sent{false}, answered{false};
    http_server server([&](const http_request&, int socket) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!quit_sent && !server.stopping() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(300ms);
        answered = true;
        send_all(socket, http_response(200, body, "audio/mpeg"));
    });
    player p(on_bus(bus(), server.url("/slow.mp3")));
    ASSERT_TRUE(wait_bus_name(bus(), mpris_name));
    ASSERT_TRUE(wait_reading([&] { return std::to_string(server.requests().size()); }, "1") == "1");
    bus_call(bus(), mpris_name, "org.mpris.MediaPlayer2.Quit");
    quit_sent = true;
    EXPECT_EQ(p.wait_code(20s), 0);
    EXPECT_TRUE(answered);
    EXPECT_EQ(p.out, banner + closing);
    EXPECT_EQ(p.errors(), "");
}

TEST(mpris_quit, quit_while_the_station_is_being_reconnected_ends_in_order) {
    std::string body = read_file(media().tone);
    http_server server([&](const http_request& request, int socket) {
        if (server.requests().size() == 1) {
            // A live stream without a length that breaks off after a moment.
            send_all(socket, "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n");
            send_all(socket, std::string_view(body).substr(0, 48000));
            return;
        }
        // Every later attempt hangs with the connection open.
        (void)request;
        while (!server.stopping()) {
            std::this_thread::sleep_for(10ms);
        }
    });
    player p(on_bus(bus(), server.url("/live.mp3")));
    ASSERT_TRUE(wait_bus_name(bus(), mpris_name));
    ASSERT_TRUE(
        wait_reading([&] { return std::to_string(std::min<size_t>(server.requests().size(), 2)); },
                     "2", 30s) == "2");
    bus_call(bus(), mpris_name, "org.mpris.MediaPlayer2.Quit");
    EXPECT_EQ(p.wait_code(), 0);
    EXPECT_EQ(p.out, banner + closing);
    EXPECT_EQ(p.errors(), "");
    server.stop();
}

// ---------------------------------------------------------------------------------------------
// Without a bus, or with one that stops answering or goes away, the terminal is as it always
// was.

// Keys and what they print, for the cases below.
const std::string keys = "p+p-";
std::string keys_shown() {
    return banner + paused_line + volume_bar(11, "1.1") + playing_line + volume_bar(10, "1.0");
}

TEST(mpris_no_bus, without_a_bus_the_output_is_byte_for_byte_that_of_a_run_with_one) {
    std::string outputs[2];
    for (int with_bus : {0, 1}) {
        SCOPED_TRACE(with_bus ? "with a bus" : "without a bus");
        player p(with_bus ? on_bus(bus(), media().tone) : on_terminal(media().tone));
        if (with_bus) {
            wait_playing_on_bus(p, bus());
        } else {
            ASSERT_TRUE(p.wait_raw_mode());
            ASSERT_TRUE(wait_sound_for(p, 0.1));
        }
        for (char key : keys) {
            p.send(std::string(1, key));
            std::this_thread::sleep_for(30ms);
        }
        ASSERT_TRUE(p.wait_stdout(keys_shown()));
        quit_in_order(p);
        EXPECT_EQ(p.errors(), "");
        outputs[with_bus] = p.out;
    }
    EXPECT_EQ(outputs[0], keys_shown() + closing);
    EXPECT_EQ(outputs[0], outputs[1]);
}

TEST(mpris_no_bus, a_stopped_or_vanished_bus_leaves_the_keys_and_the_orderly_end_alone) {
    for (const char* fate : {"stopped during playback", "stopped at the end", "gone"}) {
        SCOPED_TRACE(fate);
        session_bus own;
        ASSERT_TRUE(start_session_bus(own));
        player p(on_bus(own, media().tone));
        wait_playing_on_bus(p, own);
        std::string fate_text = fate;
        if (fate_text == "gone") {
            stop_session_bus(own);
        } else if (fate_text == "stopped during playback") {
            kill(own.pid, SIGSTOP);
        }
        for (char key : keys) {
            p.send(std::string(1, key));
            std::this_thread::sleep_for(30ms);
        }
        ASSERT_TRUE(p.wait_stdout(keys_shown()));
        if (fate_text == "stopped at the end") {
            kill(own.pid, SIGSTOP);
        }
        quit_in_order(p);
        EXPECT_EQ(p.out, keys_shown() + closing);
        EXPECT_EQ(p.errors(), "");
        stop_session_bus(own);
    }
}

TEST(mpris_no_bus, a_failure_exit_is_as_it_was_while_the_bus_side_is_still_starting) {
    // The process ends while the keyboard thread may still be connecting: nothing of the bus
    // side may be torn down under it.
    for (int with_bus : {0, 1}) {
        SCOPED_TRACE(with_bus ? "with a bus" : "without a bus");
        for (int run = 0; run < 20; run++) {
            run_options options = with_bus ? on_bus(bus(), "/nonexistent/none.mp3")
                                           : on_terminal("/nonexistent/none.mp3");
            options.input = input_kind::pipe;
            player p(options);
            ASSERT_TRUE(expect_failure_end(p, open_failed)) << "run " << run;
            ASSERT_EQ(p.out, banner);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Text that sd-bus refuses, from every place a title comes from: the player stays on the bus
// with the rest of the text, and what is sent beside it still goes.

struct refused_case {
    const char* name;
    std::string bytes; // put into the station's text
    std::string shown; // what the desktop is shown of it
};

// One of each kind that sd-bus refuses in a string, and the direction controls, each between
// two letters that stay.
const std::vector<refused_case>& refused_cases() {
    static const std::vector<refused_case> cases = {
        // No UTF-8, so all of it is read as Windows-1252: letters that the bus takes.
        {"a surrogate, ED A0 80", "a\xED\xA0\x80z", "a\xC3\xAD\xC2\xA0\xE2\x82\xACz"},
        {"U+FDD0", "a\xEF\xB7\x90z", "az"},
        {"U+FDEF beside letters in UTF-8", "ção\xEF\xB7\xAFz", "çãoz"},
        {"U+FFFE", "a\xEF\xBF\xBEz", "az"},
        {"U+FFFF", "a\xEF\xBF\xBFz", "az"},
        {"U+1FFFE", "a\xF0\x9F\xBF\xBEz", "az"},
        {"U+10FFFF", "a\xF4\x8F\xBF\xBFz", "az"},
        {"a right-to-left override, U+202E",
         "a\xE2\x80\xAE"
         "direita z",
         "adireita z"},
        {"an isolate, U+2067 to U+2069",
         "a\xE2\x81\xA7"
         "x\xE2\x81\xA9z",
         "axz"},
    };
    return cases;
}

// `text` as a shell word that gives back its bytes, for the ffmpeg command line.
std::string shell_bytes(const std::string& text) {
    std::string format;
    for (unsigned char byte : text) {
        char octal[8];
        snprintf(octal, sizeof octal, "\\%03o", byte);
        format += octal;
    }
    return "\"$(printf '" + format + "')\"";
}

// With `p` playing and `watcher` following "{{status}}|{{title}}": the title `shown` arrives
// after `*from`, and a pause and a resume typed while it is the title are both announced.
void expect_title_then_pause_and_resume(player& p, player& watcher, const std::string& shown,
                                        size_t* from, std::string* typed) {
    ASSERT_TRUE(wait_followed_line(watcher, "Playing|" + shown, from)) << watcher.out;
    p.send("p");
    *typed += paused_line;
    ASSERT_TRUE(wait_followed_line(watcher, "Paused|" + shown, from)) << watcher.out;
    p.send("p");
    *typed += playing_line;
    ASSERT_TRUE(wait_followed_line(watcher, "Playing|" + shown, from)) << watcher.out;
}

// After the refused texts: the player still holds its name, playerctl answers, and `last`, a
// plain title, has arrived.
void expect_still_on_the_bus(player& watcher, const std::string& last, size_t* from) {
    EXPECT_TRUE(wait_followed_line(watcher, "Playing|" + last, from)) << watcher.out;
    EXPECT_TRUE(wait_bus_name(bus(), mpris_name, 1s));
    EXPECT_EQ(playerctl(bus(), "veltramonde", "metadata --format '{{status}}|{{title}}'"),
              "Playing|" + last);
}

// `p` plays titles numbered by `refused_cases` ("0 " and the case's bytes, ...), then "Fim - Tudo
// Certo": each arrives as it is shown, a pause and a resume beside it are announced, and the
// player is still on the bus at the end, where "q" ends it in order.
void expect_each_refused_title_then_a_plain_one(player& p, player& watcher) {
    size_t from = 0;
    std::string typed = banner;
    for (size_t k = 0; k < refused_cases().size(); k++) {
        SCOPED_TRACE(refused_cases()[k].name);
        std::string shown = std::to_string(k) + " " + refused_cases()[k].shown;
        ASSERT_NO_FATAL_FAILURE(
            expect_title_then_pause_and_resume(p, watcher, shown, &from, &typed));
    }
    expect_still_on_the_bus(watcher, "Fim - Tudo Certo", &from);
    quit_in_order(p);
    EXPECT_EQ(p.out, typed + closing);
}

// The tone as a station that sends ICY titles: nothing for the first `quiet_blocks` blocks,
// then `titles[k]` from block `quiet_blocks + k * blocks_each` on, a quarter of a second of
// audio per block. After a second of audio at once it goes at the real-time rate, so that no
// title is read long before its time.
http_server::handler icy_station(std::vector<std::string> titles, size_t quiet_blocks,
                                 size_t blocks_each) {
    std::string audio = read_file(media().tone);
    // The tone is 60 s of constant-rate MP3.
    size_t interval = audio.size() / 60 / 4;
    return [=](const http_request&, int socket) {
        send_icy_stream(socket, audio, interval, [&](size_t block) -> std::optional<std::string> {
            if (block >= 4) {
                std::this_thread::sleep_for(250ms);
            }
            if (block < quiet_blocks || (block - quiet_blocks) % blocks_each != 0 ||
                (block - quiet_blocks) / blocks_each >= titles.size()) {
                return std::nullopt;
            }
            return titles[(block - quiet_blocks) / blocks_each];
        });
    };
}

TEST(mpris_refused_text, icy_titles_reach_the_bus_without_what_it_refuses_and_keep_it_open) {
    std::vector<std::string> titles;
    for (const refused_case& c : refused_cases()) {
        titles.push_back(std::to_string(titles.size()) + " " + c.bytes);
    }
    titles.push_back("Fim - Tudo Certo");
    http_server server(icy_station(titles, 2, 6));
    std::unique_ptr<player> watcher =
        follow_player(bus(), {"metadata", "--format", "{{status}}|{{title}}"});
    player p(on_bus(bus(), server.url("/icy.mp3")));
    wait_playing_on_bus(p, bus());
    expect_each_refused_title_then_a_plain_one(p, *watcher);
    EXPECT_EQ(p.errors(), "");
}

TEST(mpris_refused_text, an_icy_name_reaches_the_bus_without_what_it_refuses_and_keeps_it_open) {
    std::string audio = read_file(media().tone);
    size_t interval = audio.size() / 60 / 4; // a quarter of a second
    for (const refused_case& c : refused_cases()) {
        SCOPED_TRACE(c.name);
        // The station names itself and sends no title until the test asks for a plain one:
        // after a second of audio at once it goes at the real-time rate, so the title cannot
        // have been read ahead of time.
        std::atomic<bool> title_wanted{false};
        http_server server([&](const http_request&, int socket) {
            bool title_sent = false;
            send_icy_stream(
                socket, audio, interval,
                [&](size_t block) -> std::optional<std::string> {
                    if (block < 4 || server.stopping()) {
                        return std::nullopt;
                    }
                    std::this_thread::sleep_for(250ms);
                    if (!title_wanted || title_sent) {
                        return std::nullopt;
                    }
                    title_sent = true;
                    return "Fim - Tudo Certo";
                },
                "icy-name: Onda " + c.bytes + "\r\n");
        });
        std::unique_ptr<player> watcher =
            follow_player(bus(), {"metadata", "--format", "{{status}}|{{title}}"});
        player p(on_bus(bus(), server.url("/named.mp3")));
        wait_playing_on_bus(p, bus());
        size_t from = 0;
        std::string typed = banner;
        std::string shown = "Onda " + c.shown;
        ASSERT_NO_FATAL_FAILURE(
            expect_title_then_pause_and_resume(p, *watcher, shown, &from, &typed));
        // A client's GetAll gets every property.
        std::string all = bus_properties(bus(), mpris_name, "org.mpris.MediaPlayer2.Player");
        EXPECT_NE(all.find("string \"PlaybackStatus\" variant string \"Playing\" )"),
                  std::string::npos)
            << all;
        EXPECT_NE(all.find("string \"xesam:title\" variant string \"" + shown + "\""),
                  std::string::npos)
            << all;
        title_wanted = true;
        expect_still_on_the_bus(*watcher, "Fim - Tudo Certo", &from);
        quit_in_order(p);
        EXPECT_EQ(p.out, typed + closing);
        server.stop();
    }
}

TEST(mpris_refused_text, ogg_titles_reach_the_bus_without_what_it_refuses_and_keep_it_open) {
    temp_dir dir;
    std::vector<std::string> titles;
    for (const refused_case& c : refused_cases()) {
        titles.push_back(std::to_string(titles.size()) + " " + c.bytes);
    }
    titles.push_back("Fim - Tudo Certo");
    std::vector<ogg_link> links;
    for (size_t k = 0; k < titles.size(); k++) {
        double seconds = k + 1 < titles.size() ? 1.5 : 30;
        links.push_back({440, seconds, 44100, 2, "-metadata title=" + shell_bytes(titles[k])});
    }
    make_chained_ogg(dir.file("chained.ogg"), links);
    std::unique_ptr<player> watcher =
        follow_player(bus(), {"metadata", "--format", "{{status}}|{{title}}"});
    player p(on_bus(bus(), dir.file("chained.ogg")));
    wait_playing_on_bus(p, bus());
    expect_each_refused_title_then_a_plain_one(p, *watcher);
}

// ---------------------------------------------------------------------------------------------
// Titles past the bus's bound of 4 KiB a string: what the bus carries is cut after the last
// whole character that fits, and the keys and the bus go on.

std::string repeated(const std::string& piece, size_t count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (size_t i = 0; i < count; i++) {
        out += piece;
    }
    return out;
}

TEST(mpris_bounded_text, an_8_mb_ogg_title_and_the_largest_icy_title_go_out_cut_at_4_kib) {
    temp_dir dir;
    // "a", then "é" up to 8 MB: the bound falls inside a letter. The title goes in through a
    // metadata file, being far longer than one argument may be.
    write_file(dir.file("title.txt"),
               ";FFMETADATA1\ntitle=a" + repeated("é", 3'999'999) + "\nartist=Eu\n");
    make_media("-f lavfi -i sine=frequency=440:duration=60 -i " + dir.file("title.txt") +
                   " -map_metadata 1 -ac 2 -c:a libvorbis",
               dir.file("long.ogg"));
    // The largest ICY block, 255 × 16 bytes, holds a title of 4065 bytes: 0x80, no UTF-8, so
    // each is read as Windows-1252's "€", three bytes on the bus.
    http_server server(icy_station({std::string(4065, '\x80')}, 2, 1000));
    struct bounded_case {
        const char* name;
        std::string address;
        std::string shown;
    } cases[] = {
        {"an Ogg TITLE of 8 MB", dir.file("long.ogg"), "a" + repeated("é", 2047)},
        {"an ICY title in the largest block", server.url("/icy.mp3"), repeated("€", 1365)},
    };
    for (const bounded_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<player> watcher =
            follow_player(bus(), {"metadata", "--format", "{{status}}|{{title}}"});
        player p(on_bus(bus(), c.address));
        wait_playing_on_bus(p, bus());
        size_t from = 0;
        std::string typed = banner;
        ASSERT_NO_FATAL_FAILURE(
            expect_title_then_pause_and_resume(p, *watcher, c.shown, &from, &typed));
        std::string all = bus_properties(bus(), mpris_name, "org.mpris.MediaPlayer2.Player");
        EXPECT_NE(all.find("string \"xesam:title\" variant string \"" + c.shown + "\""),
                  std::string::npos)
            << all.substr(0, 300);
        // No reply carried more of it.
        EXPECT_LT(all.size(), 8192u);
        size_t longest = 0;
        for (size_t at = 0, end; at < watcher->out.size(); at = end + 1) {
            end = std::min(watcher->out.find('\n', at), watcher->out.size());
            longest = std::max(longest, end - at);
        }
        EXPECT_LE(longest, std::string("Playing|").size() + 4096);
        quit_in_order(p);
        EXPECT_EQ(p.out, typed + closing);
    }
    server.stop();
}

// ---------------------------------------------------------------------------------------------
// Keys first: clients that flood the bus never hold a key back.

TEST(mpris_flood, a_keys_bar_appears_within_0_1_s_while_two_clients_flood_the_bus) {
    player p(on_bus(bus(), media().tone));
    wait_playing_on_bus(p, bus());
    bus_flood flood;
    start_bus_flood(flood, bus(), mpris_name, 2, 256);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (flood.answers < 2000 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(flood.answers, 2000u) << "the clients never got going";
    std::string expected = banner;
    const std::string keys = "+-+-+-++--";
    int cells = 10;
    for (char key : keys) {
        SCOPED_TRACE(std::string("key ") + key);
        cells += key == '+' ? 1 : -1;
        std::string shown = std::to_string(cells / 10) + "." + std::to_string(cells % 10);
        expected += volume_bar(cells, shown);
        uint64_t answers_before = flood.answers;
        auto sent = std::chrono::steady_clock::now();
        p.send(std::string(1, key));
        ASSERT_TRUE(p.wait_stdout(expected, 10s));
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        EXPECT_LT(seconds, 0.1) << "the bar took " << seconds << " s";
        // The flood still goes on, answered.
        std::this_thread::sleep_for(50ms);
        EXPECT_GT(flood.answers, answers_before);
    }
    stop_bus_flood(flood);
    EXPECT_EQ(flood.errors, 0u);
    EXPECT_EQ(playerctl(bus(), "veltramonde", "volume"), "1.000000");
    quit_in_order(p);
    EXPECT_EQ(p.out, expected + closing);
}

} // namespace
