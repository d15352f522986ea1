// Servers that misbehave: a station list cut off mid-body, a station list of 20 MB (those past
// the list's bound are in station_list_bound_test.cpp), and radio streams that fall silent, close
// the connection (also while paused), fail every reconnection or break a file of known length
// halfway; and start-up against a silent server.
#include "harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <optional>
#include <iostream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

using namespace e2e;
using namespace e2e::texts;

namespace {

using clock_type = std::chrono::steady_clock;

// Sanitizers slow the player down and add threads of their own: the CPU figure is printed
// but only checked in plain builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool plain_build = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool plain_build = false;
#else
constexpr bool plain_build = true;
#endif
#else
constexpr bool plain_build = true;
#endif

// Waits until the disk driver has written `seconds` of audio; false if the player ended.
bool wait_audio_seconds(player& p, double seconds, duration timeout = 30s) {
    return p.wait_audio_bytes(static_cast<size_t>(seconds * output_rate) * 4, timeout) &&
           p.running();
}

TEST(hostile_station_server, a_body_cut_off_before_its_declared_length_is_reported_twice) {
    http_server server([](const http_request&, int socket) {
        std::string start = "[{\"nome_radio\": \"Rádio Um\", \"url\": \"http://127.0.0.1:1/\"},";
        send_all(socket, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         "Content-Length: 100000\r\n\r\n" +
                             start + std::string(2000, ' '));
        // Returning closes the connection 98 000 bytes short.
    });
    temp_dir cwd;
    write_station_config(cwd, server.url("/radios.json"));
    player p(directory_mode(cwd));
    expect_failure_end(p, json_fetch_failed("Transferred a partial file") + invalid_json, 30s);
    EXPECT_EQ(p.out, "");
}

constexpr size_t padding = 72;

// One station of the big list; the padding brings each entry to about 200 bytes.
std::string big_list_station(int number, const std::string& url) {
    std::string n = std::to_string(number);
    return "{\"nome_radio\": \"Estação " + n + "\", \"descricao\": \"Descrição " + n + " " +
           std::string(padding, 'x') + "\", \"regiao\": \"Região " + n + "\", \"url\": \"" + url +
           "\"}";
}

TEST(hostile_station_server, a_list_of_20_megabytes_is_listed_and_its_last_station_plays) {
    constexpr int stations = 100000;
    temp_dir media;
    std::string tone = media.file("last.mp3");
    make_media("-f lavfi -i sine=frequency=660:duration=2 -ac 2", tone);
    std::string body = "[";
    body.reserve(21u << 20);
    for (int i = 0; i < stations; i++) {
        std::string url = i == stations - 1 ? "@" : "http://127.0.0.1:1/" + std::to_string(i);
        body += (i ? ",\n" : "") + big_list_station(i, url);
    }
    body += "]";
    ASSERT_GT(body.size(), 20u * 1000 * 1000);
    // The last station's stream comes from the same server, as addresses from the list must;
    // its address, known once the server listens, takes the place of the "@".
    std::string response;
    http_server server([&](const http_request& request, int socket) {
        if (request.path == "/last.mp3") {
            send_all(socket, http_response(200, read_file(tone), "audio/mpeg"));
        } else {
            send_all(socket, response);
        }
    });
    body.replace(body.rfind('@'), 1, server.url("/last.mp3"));
    response = http_response(200, body);

    temp_dir cwd;
    write_station_config(cwd, server.url("/radios.json"));
    run_options options = directory_mode(cwd, input_kind::terminal);
    auto started = clock_type::now();
    player p(options);
    std::string prompt = choice_prompt(stations);
    ASSERT_TRUE(p.wait_stdout(prompt, 120s)) << p.errors();
    auto listed = std::chrono::duration_cast<duration>(clock_type::now() - started);
    std::cout << "downloaded, parsed and listed " << body.size() << " bytes (" << stations
              << " stations) in " << listed.count() << " ms\n";

    std::string header = list_header(stations);
    EXPECT_TRUE(p.out.starts_with(header)) << p.out.substr(0, 200);
    std::string last = std::to_string(stations - 1);
    std::string last_line = "[" + last + "] Estação " + last + " - Descrição " + last + " " +
                            std::string(padding, 'x') + " (Região " + last + ")\n";
    EXPECT_TRUE(p.out.ends_with(last_line + prompt)) << p.out.substr(p.out.size() - 400);
    size_t lines = 0;
    for (char c : p.out) {
        lines += c == '\n';
    }
    EXPECT_EQ(lines, static_cast<size_t>(stations) + 2); // header, stations, empty line

    p.send(last + "\n");
    ASSERT_TRUE(p.wait_stdout(now_playing("Estação " + last), 30s)) << p.errors();
    ASSERT_TRUE(p.wait_raw_mode(30s));
    ASSERT_TRUE(wait_audio_seconds(p, 2.0)) << p.errors();
    std::vector<int16_t> audio = p.samples();
    size_t start = first_sound(audio);
    ASSERT_NE(start, std::string::npos);
    EXPECT_NEAR(frequency(audio, 0, start + 2205, 22050), 660.0, 3.0);
    quit_in_order(p, 30s);
}

// Fault check: the player, waiting for a station, must not spin.
void expect_idle(player& p, const char* waiting_for) {
    double cpu_before = cpu_seconds(p.pid);
    auto wall_before = clock_type::now();
    p.pump(3000ms);
    double cpu_used = cpu_seconds(p.pid) - cpu_before;
    double wall = std::chrono::duration<double>(clock_type::now() - wall_before).count();
    double share = cpu_used / wall;
    std::cout << "CPU while " << waiting_for << ": " << 100 * share << " % of a core over " << wall
              << " s\n";
    if (plain_build) {
        EXPECT_LT(share, 0.20);
    }
}

// Quits in order and checks that the end came within `within` of the key.
void quit_within(player& p, duration within) {
    duration took = quit_in_order(p, 30s);
    std::cout << "q ended the player in " << took.count() << " ms\n";
    // Sanitizer builds start and stop everything several times slower.
    EXPECT_LE(took, plain_build ? within : within * 4);
}

// An MP3 tone of `seconds` at 128 kbit/s.
std::string mp3_tone(const temp_dir& media, double hertz, double seconds) {
    std::string path = media.file("tone" + std::to_string(static_cast<int>(hertz)) + ".mp3");
    make_media("-f lavfi -i sine=frequency=" + std::to_string(hertz) +
                   ":duration=" + std::to_string(seconds) + " -ac 2 -c:a libmp3lame -b:a 128k",
               path);
    return read_file(path);
}

const std::string stream_head = "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n";

// Waits until `server` has seen `count` requests.
bool wait_requests(http_server& server, size_t count, duration timeout) {
    auto deadline = clock_type::now() + timeout;
    while (server.requests().size() < count) {
        if (clock_type::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(hostile_stream_server, a_connection_that_falls_silent_is_asked_again_after_the_read_timeout) {
    temp_dir media;
    const std::string first = mp3_tone(media, 440, 3), second = mp3_tone(media, 660, 3);
    std::atomic<http_server*> self{nullptr};
    std::atomic<bool> first_sent{false};
    std::atomic<clock_type::rep> first_sent_at{0};
    http_server server([&](const http_request&, int socket) {
        bool is_first = !first_sent;
        if (send_all(socket, stream_head) && send_all(socket, is_first ? first : second) &&
            is_first) {
            first_sent_at = clock_type::now().time_since_epoch().count();
            first_sent = true;
        }
        // Silence without an end, as over a link that dropped.
        while (!(self.load() && self.load()->stopping())) {
            std::this_thread::sleep_for(10ms);
        }
    });
    self = &server;

    player p(on_terminal(server.url("/radio.mp3")));
    ASSERT_TRUE(p.wait_raw_mode(30s));
    ASSERT_NE(wait_tone(p, 440), std::string::npos) << p.errors();
    // Everything sent plays out; the player then waits in a read that nothing answers, idly.
    ASSERT_TRUE(wait_audio_seconds(p, 5.0)) << p.errors();
    expect_idle(p, "a silent connection is waited for");
    ASSERT_TRUE(wait_requests(server, 2, 20s)) << p.errors();
    auto asked_after = std::chrono::duration<double>(
        server.requests()[1].received.time_since_epoch() - clock_type::duration(first_sent_at));
    std::cout << "asked again " << asked_after.count() << " s after the first stream was sent\n";
    // Three seconds of audio, then about ten seconds of nothing.
    EXPECT_GT(asked_after.count(), 3.0 + 8.0);
    EXPECT_LT(asked_after.count(), 3.0 + 15.0);
    size_t back = wait_tone(p, 660);
    ASSERT_NE(back, std::string::npos) << p.errors();
    EXPECT_EQ(server.requests().size(), 2u);
    ASSERT_TRUE(p.running());
    quit_in_order(p, 30s);
}

TEST(hostile_stream_server, q_ends_the_player_at_once_while_it_waits_or_reconnects) {
    temp_dir media;
    const std::string tone = mp3_tone(media, 440, 2);
    enum class moment { silent_read, gap_after_a_refused_answer, reopen_that_gets_no_answer };
    struct q_case {
        const char* name;
        moment when;
    };
    const q_case cases[] = {
        {"in a read on a connection that fell silent", moment::silent_read},
        {"in the gap after an answer that is no audio", moment::gap_after_a_refused_answer},
        {"in a reconnection that the server never answers", moment::reopen_that_gets_no_answer},
    };
    for (const q_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<http_server*> self{nullptr};
        std::atomic<int> served{0};
        http_server server([&](const http_request&, int socket) {
            int number = served++;
            auto stopping = [&] { return self.load() && self.load()->stopping(); };
            if (number == 0) {
                send_all(socket, stream_head);
                send_all(socket, tone);
                if (c.when == moment::silent_read) {
                    while (!stopping()) {
                        std::this_thread::sleep_for(10ms);
                    }
                }
            } else if (c.when == moment::gap_after_a_refused_answer) {
                send_all(socket, http_response(404, "no", "text/plain"));
            } else {
                while (!stopping()) {
                    std::this_thread::sleep_for(10ms);
                }
            }
        });
        self = &server;
        player p(on_terminal(server.url("/radio.mp3")));
        ASSERT_TRUE(p.wait_raw_mode(30s));
        ASSERT_NE(wait_tone(p, 440), std::string::npos) << p.errors();
        if (c.when == moment::silent_read) {
            ASSERT_TRUE(wait_audio_seconds(p, 3.5));
            ASSERT_EQ(server.requests().size(), 1u);
        } else {
            // The second answer makes the reconnection fail and wait for its gap, or the
            // reconnection waits on it.
            ASSERT_TRUE(wait_requests(server, 2, 20s)) << p.errors();
            std::this_thread::sleep_for(200ms);
        }
        quit_within(p, 500ms);
    }
}

TEST(hostile_stream_server, a_server_that_closes_while_paused_is_heard_again_after_resume) {
    temp_dir media;
    const std::string first = mp3_tone(media, 440, 30), second = mp3_tone(media, 660, 30);
    std::atomic<bool> close_now{false};
    std::atomic<int> served{0};
    std::atomic<http_server*> self{nullptr};
    http_server server([&](const http_request&, int socket) {
        bool is_first = served++ == 0;
        const std::string& body = is_first ? first : second;
        if (!send_all(socket, stream_head)) {
            return;
        }
        // In real time, as a station sends: 128 kbit/s, with half a second ahead at first.
        constexpr size_t per_tick = 16000 / 10;
        size_t sent = 0;
        for (size_t tick = 0; sent < body.size(); tick++) {
            size_t due = 8000 + tick * per_tick;
            std::string_view piece = std::string_view(body).substr(sent, due - sent);
            if ((is_first && close_now) || (self.load() && self.load()->stopping()) ||
                !send_all(socket, piece)) {
                return;
            }
            sent += piece.size();
            std::this_thread::sleep_for(100ms);
        }
    });
    self = &server;
    player p(on_terminal(server.url("/radio.mp3")));
    ASSERT_TRUE(p.wait_raw_mode(30s));
    ASSERT_NE(wait_tone(p, 440), std::string::npos) << p.errors();
    ASSERT_TRUE(wait_audio_seconds(p, 2.0));
    p.send("p");
    ASSERT_TRUE(p.wait_stdout("PAUSADO"));
    close_now = true;
    std::this_thread::sleep_for(1000ms);
    ASSERT_EQ(server.requests().size(), 1u) << "nothing is read, so nothing is asked, while paused";
    size_t resumed = p.audio_bytes() / 4;
    auto resumed_at = clock_type::now();
    p.send("p");
    ASSERT_TRUE(p.wait_stdout("TOCANDO"));
    size_t back = wait_tone(p, 660, resumed);
    ASSERT_NE(back, std::string::npos) << p.errors();
    double heard_after = std::chrono::duration<double>(clock_type::now() - resumed_at).count() -
                         static_cast<double>(p.audio_bytes() / 4 - back) / output_rate;
    std::cout << "heard again " << heard_after << " s after the resume\n";
    // What the connection still held plays first (well under a second of it), then the
    // reconnection is made at once.
    EXPECT_LT(heard_after, 3.0);
    EXPECT_EQ(server.requests().size(), 2u);
    quit_in_order(p, 30s);
}

TEST(hostile_stream_server, a_server_that_fails_every_reconnection_is_asked_once_per_gap) {
    temp_dir media;
    const std::string tone = mp3_tone(media, 440, 2);
    // The gaps of the schedule before the second, third... attempt.
    const std::vector<double> gaps = {0.5, 1.0, 2.0, 4.0, 5.0};
    for (bool refuses : {false, true}) {
        SCOPED_TRACE(refuses ? "the server refuses connections"
                             : "the server answers 200 with a few bytes of junk and closes");
        std::atomic<bool> tone_sent{false};
        http_server server([&](const http_request&, int socket) {
            if (!tone_sent) {
                send_all(socket, stream_head);
                send_all(socket, tone);
                tone_sent = true;
            } else {
                send_all(socket, stream_head + "junk, not audio\n");
            }
        });
        player p(on_terminal(server.url("/radio.mp3")));
        ASSERT_TRUE(p.wait_raw_mode(30s));
        ASSERT_NE(wait_tone(p, 440), std::string::npos) << p.errors();
        if (refuses) {
            ASSERT_TRUE(wait_requests(server, 1, 10s));
            while (!tone_sent) {
                std::this_thread::sleep_for(10ms);
            }
            server.stop();
        }
        // Two seconds of tone, then nine seconds of attempts: at once, then after 0.5, 1,
        // 2 and 4 s.
        ASSERT_TRUE(wait_audio_seconds(p, 2.0));
        std::this_thread::sleep_for(6000ms);
        expect_idle(p, "reconnections fail");
        ASSERT_TRUE(p.running()) << p.errors();
        if (!refuses) {
            std::vector<http_request> requests = server.requests();
            ASSERT_GE(requests.size(), 5u) << "the player gave up asking";
            for (size_t i = 2; i < requests.size(); i++) {
                double gap =
                    std::chrono::duration<double>(requests[i].received - requests[i - 1].received)
                        .count();
                SCOPED_TRACE("attempt " + std::to_string(i));
                EXPECT_GT(gap, gaps[std::min(i - 2, gaps.size() - 1)] - 0.1);
            }
        }
        quit_in_order(p, 30s);
    }
}

// The samples of a 16-bit WAV file's "data" chunk, as interleaved values.
std::vector<int16_t> wav_samples(const std::string& file) {
    size_t at = file.find("data");
    EXPECT_NE(at, std::string::npos);
    std::vector<int16_t> values((file.size() - at - 8) / 2);
    memcpy(values.data(), file.data() + at + 8, values.size() * 2);
    return values;
}

TEST(hostile_stream_server, a_known_length_input_over_http_plays_once_and_resumes_where_it_broke) {
    temp_dir media;
    std::string path = media.file("tone.wav");
    // Two tones, so that a stretch played twice or left out shows in the comparison.
    make_media(
        "-f lavfi -i sine=frequency=440:duration=3 -f lavfi -i sine=frequency=620:duration=3 "
        "-filter_complex amerge=inputs=2 -ac 2 -c:a pcm_s16le",
        path);
    const std::string file = read_file(path);
    const std::vector<int16_t> expected = wav_samples(file);
    const size_t data_offset = file.find("data") + 8;
    for (bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "the connection breaks halfway" : "the whole file in one go");
        const size_t cut_at = cut ? file.size() / 2 : std::string::npos;
        http_server server([&](const http_request& request, int socket) {
            send_all(socket, http_range_response(request, file, "audio/wav", cut_at));
        });
        player p(on_terminal(server.url("/tone.wav")));
        ASSERT_TRUE(p.wait_raw_mode(30s));
        // The file, then a second and a half of silence.
        ASSERT_TRUE(wait_audio_seconds(p, 3.0)) << p.errors();
        std::vector<int16_t> audio = p.samples();
        size_t start = 0;
        while (start < audio.size() && audio[start] == 0) {
            start++;
        }
        size_t first_expected = 0;
        while (first_expected < expected.size() && expected[first_expected] == 0) {
            first_expected++;
        }
        ASSERT_GE(start, first_expected);
        start = (start - first_expected) / 2 * 2;
        ASSERT_TRUE(p.wait_audio_bytes((start + expected.size()) * 2 + output_rate * 6, 30s));
        audio = p.samples();
        std::vector<int16_t> played(audio.begin() + static_cast<ptrdiff_t>(start),
                                    audio.begin() +
                                        static_cast<ptrdiff_t>(start + expected.size()));
        EXPECT_TRUE(played == expected) << "the played samples differ from the file's";
        EXPECT_EQ(peak(audio, 0, (start + expected.size()) / 2, output_rate * 3 / 2), 0);
        EXPECT_EQ(peak(audio, 1, (start + expected.size()) / 2, output_rate * 3 / 2), 0);

        // The demuxer may ask once more for the samples' start while it opens the file; the
        // file is never asked for again from its start after that.
        std::vector<http_request> requests = server.requests();
        size_t resumed = 0, from_start = 0;
        for (const http_request& r : requests) {
            size_t first_byte = range_start(r).value_or(0);
            if (first_byte <= data_offset) {
                from_start++;
            } else {
                resumed++;
                EXPECT_EQ(first_byte, cut_at) << "the rest is asked for from where it broke";
            }
        }
        EXPECT_LE(from_start, 2u);
        EXPECT_EQ(resumed, cut ? 1u : 0u);
        ASSERT_TRUE(p.running());
        quit_in_order(p, 30s);
    }
}

TEST(hostile_stream_server,
     start_up_fails_at_once_on_a_closed_port_and_after_the_timeout_on_silence) {
    std::atomic<http_server*> self{nullptr};
    http_server silent([&](const http_request&, int) {
        while (!(self.load() && self.load()->stopping())) {
            std::this_thread::sleep_for(10ms);
        }
    });
    self = &silent;
    struct start_case {
        const char* name;
        std::string address;
        duration within;
    };
    const start_case cases[] = {
        {"a closed port", "http://127.0.0.1:" + std::to_string(closed_port()) + "/radio.mp3", 5s},
        // About ten seconds of read time-out; before, the set-up waited for ever.
        {"a server that accepts and never sends", silent.url("/radio.mp3"), 25s},
    };
    for (const start_case& c : cases) {
        SCOPED_TRACE(c.name);
        player p(on_terminal(c.address));
        expect_failure_end(p, open_failed, c.within);
    }
    EXPECT_EQ(silent.requests().size(), 1u) << "nothing is retried before playback";
}

} // namespace
