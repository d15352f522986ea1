// Servers that misbehave: a station list cut off mid-body, a station list of 20 MB, and radio
// streams that stop sending or close the connection while the player plays them.
#include "harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <sstream>
#include <unistd.h>

using namespace e2e;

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

const std::string closing_text = "\nPlayer encerrado.\n";

// A folder holding config.txt that names `url` as the station-list server.
void write_config(const temp_dir& dir, const std::string& url) {
    write_file(dir.file("config.txt"), "servidor_url: " + url + "\n");
}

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
    write_config(cwd, server.url("/radios.json"));
    run_options options;
    options.args = {"-a"};
    options.cwd = cwd.path;
    player p(options);
    EXPECT_EQ(p.wait_code(30s), 1);
    EXPECT_EQ(p.errors(), "Erro ao buscar JSON: Transferred a partial file\nJSON inválido\n");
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
    write_config(cwd, server.url("/radios.json"));
    run_options options;
    options.args = {"-a"};
    options.cwd = cwd.path;
    options.input = input_kind::terminal;
    auto started = clock_type::now();
    player p(options);
    std::string prompt = "\nEscolha o número da rádio [0-" + std::to_string(stations - 1) + "]: ";
    ASSERT_TRUE(p.wait_stdout(prompt, 120s)) << p.errors();
    auto listed = std::chrono::duration_cast<duration>(clock_type::now() - started);
    std::cout << "downloaded, parsed and listed " << body.size() << " bytes (" << stations
              << " stations) in " << listed.count() << " ms\n";

    std::string header = "=== Lista de rádios (" + std::to_string(stations) + ") ===\n";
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
    ASSERT_TRUE(p.wait_stdout("Tocando: Estação " + last + "\n", 30s)) << p.errors();
    ASSERT_TRUE(p.wait_raw_mode(30s));
    ASSERT_TRUE(wait_audio_seconds(p, 2.0)) << p.errors();
    std::vector<int16_t> audio = p.samples();
    size_t start = first_sound(audio);
    ASSERT_NE(start, std::string::npos);
    EXPECT_NEAR(frequency(audio, 0, start + 2205, 22050), 660.0, 3.0);
    p.send("q");
    EXPECT_EQ(p.wait_code(30s), 0);
    EXPECT_EQ(p.errors(), "");
    EXPECT_TRUE(p.out.ends_with(closing_text));
}

// How a radio server ends its part after it has sent some audio.
enum class stream_end {
    holds_open, // sends nothing more but keeps the connection
    closes,     // closes the connection
};

TEST(hostile_stream_server, after_the_stream_stops_the_player_waits_quietly_until_q) {
    temp_dir media;
    std::string tone = media.file("tone.mp3");
    make_media("-f lavfi -i sine=frequency=440:duration=2 -ac 2 -b:a 128k", tone);
    const std::string audio_bytes = read_file(tone);

    for (stream_end end : {stream_end::holds_open, stream_end::closes}) {
        SCOPED_TRACE(end == stream_end::holds_open ? "server holds the connection open"
                                                   : "server closes the connection");
        std::atomic<http_server*> self{nullptr};
        std::atomic<bool> sent_all{false};
        http_server server([&](const http_request&, int socket) {
            send_all(socket, "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n");
            send_all(socket, audio_bytes);
            sent_all = true;
            while (end == stream_end::holds_open && !(self.load() && self.load()->stopping())) {
                std::this_thread::sleep_for(20ms);
            }
        });
        self = &server;

        run_options options;
        options.args = {server.url("/radio.mp3")};
        options.input = input_kind::terminal;
        player p(options);
        ASSERT_TRUE(p.wait_raw_mode(30s));
        // 2 s of tone, then silence: once 4 s have played, the player has read all there is.
        ASSERT_TRUE(wait_audio_seconds(p, 4.0)) << p.errors();
        EXPECT_TRUE(sent_all);
        std::vector<int16_t> audio = p.samples();
        size_t start = first_sound(audio);
        ASSERT_NE(start, std::string::npos);
        EXPECT_NEAR(frequency(audio, 0, start + 2205, 22050), 440.0, 3.0);

        // Fault check: waiting for data must not spin.
        double cpu_before = cpu_seconds(p.pid);
        auto wall_before = clock_type::now();
        p.pump(3000ms);
        double cpu_used = cpu_seconds(p.pid) - cpu_before;
        double wall = std::chrono::duration<double>(clock_type::now() - wall_before).count();
        double share = cpu_used / wall;
        std::cout << "CPU while waiting for the stream: " << 100 * share << " % of a core over "
                  << wall << " s\n";
        if (plain_build) {
            EXPECT_LT(share, 0.20);
        }
        ASSERT_TRUE(p.running()) << p.errors();
        EXPECT_EQ(p.errors(), "");

        p.send("q");
        EXPECT_EQ(p.wait_code(30s), 0);
        EXPECT_EQ(p.errors(), "");
        EXPECT_TRUE(p.out.ends_with(closing_text)) << p.out;
    }
}

} // namespace
