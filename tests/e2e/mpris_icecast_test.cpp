// The song title of a live Icecast stream on a private session bus: ICY titles set through
// Icecast's admin interface while the player listens (Windows-1252 bytes, quotes and "';"
// among them), and a chained Ogg source whose song changes.
#include "harness.h"
#include "icecast.h"
#include "session_bus.h"

#include <gtest/gtest.h>

#include <memory>

using namespace e2e;

namespace {

using clock = std::chrono::steady_clock;

// Icecast's default ICY interval is 16000 bytes, one second of the 128 kbit/s source.
constexpr duration icy_interval = 1000ms;
// How soon after it arrives in the stream a new title reaches the bus.
constexpr duration bus_delay = 500ms;

// Quits in order, having shown the banner and nothing else.
void quit_with_the_banner_alone(player& p) {
    quit_in_order(p);
    EXPECT_EQ(p.out, texts::banner + texts::closing);
}

TEST(mpris_live, icy_titles_and_a_chained_ogg_song_reach_the_bus_as_plain_text) {
    session_bus* bus = shared_session_bus();
    ASSERT_TRUE(bus);
    icecast_server server;
    ASSERT_TRUE(start_icecast(server));
    start_tone_source(server, no_burst_mount, stream_codec::mp3, 770);
    ASSERT_TRUE(wait_mount(server, no_burst_mount)) << server.log();

    {
        SCOPED_TRACE("ICY titles");
        std::unique_ptr<player> watcher =
            follow_player(*bus, {"metadata", "--format", "{{title}}|{{artist}}"});
        player p(on_bus(*bus, server.url(no_burst_mount)));
        ASSERT_TRUE(wait_sound_for(p, 0.5)) << p.errors();
        ASSERT_TRUE(wait_bus_name(*bus, mpris_name));
        struct title_case {
            const char* name;
            std::string sent, shown;
        } cases[] = {
            {"ASCII", "Os Mutantes - Balada do Louco", "Os Mutantes - Balada do Louco"},
            {"Windows-1252 bytes",
             "Jo\xe3o Gilberto \x96 \x93"
             "Chega de Saudade\x94",
             "João Gilberto – “Chega de Saudade”"},
            {"quotes and the field separator", "Guns N' Roses - Rock';n'Roll \"Live\"",
             "Guns N' Roses - Rock';n'Roll \"Live\""},
        };
        for (const title_case& c : cases) {
            SCOPED_TRACE(c.name);
            std::string answer = update_song(server, no_burst_mount, c.sent);
            auto updated = clock::now();
            ASSERT_NE(answer.find(" 200"), std::string::npos) << answer << server.log();
            bool arrived = watcher->wait_stdout(c.shown + "|\n", icy_interval + bus_delay);
            double seconds = std::chrono::duration<double>(clock::now() - updated).count();
            EXPECT_TRUE(arrived) << "not on the bus " << seconds << " s after the update; seen:\n"
                                 << watcher->out;
            if (!arrived) {
                // Tell a slow title from a wrong one.
                EXPECT_TRUE(watcher->wait_stdout(c.shown + "|\n", 10s)) << watcher->out;
            }
        }
        quit_with_the_banner_alone(p);
    }
    {
        SCOPED_TRACE("chained Ogg");
        temp_dir media;
        make_chained_ogg(media.file("chained.ogg"),
                         {{440, 4, 44100, 2, "-metadata TITLE='Canção A' -metadata ARTIST=Eu"},
                          {660, 6, 44100, 2, "-metadata TITLE='Song B' -metadata ARTIST=Tu"}});
        put_source source;
        start_put_source(source, server, chain_mount, media.file("chained.ogg"));
        ASSERT_TRUE(wait_mount(server, chain_mount)) << source.error << server.log();
        std::unique_ptr<player> watcher =
            follow_player(*bus, {"metadata", "--format", "{{title}}|{{artist}}"});
        player p(on_bus(*bus, server.url(chain_mount)));
        ASSERT_TRUE(watcher->wait_stdout("Canção A|Eu\n", 15s)) << watcher->out << p.errors();
        ASSERT_TRUE(watcher->wait_stdout("Song B|Tu\n", 15s)) << watcher->out << source.error;
        quit_with_the_banner_alone(p);
        stop_put_source(source);
    }
    stop_icecast(server);
}

} // namespace
