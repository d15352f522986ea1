// Live streams from servers that send no burst and write the stream at the real-time rate in
// pages, with jitter in their arrival: the tone plays without a hole from its first sound, keys
// still act at once, and the same holds after a reconnection and for HLS segments that come late.
#include "harness.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace e2e;

namespace {

constexpr size_t second = output_rate; // sample frames
// No quiet stretch longer than this inside the tone (2 ms), and no run of exact zeros at all
// (a few frames: a sine crosses zero between two frames, never on three in a row).
constexpr size_t longest_quiet_frames = output_rate * 2 / 1000;
constexpr size_t zero_run_frames = 3;

// Fails the test for every hole in [from, from + frames) of `audio`.
void expect_no_hole(const std::vector<int16_t>& audio, size_t from, size_t frames) {
    ASSERT_GE(frame_count(audio), from + frames) << "the sound ended early";
    for (int channel : {0, 1}) {
        SCOPED_TRACE(channel == 0 ? "left" : "right");
        for (const quiet_run& run : quiet_runs(audio, channel, from, frames, 0, zero_run_frames)) {
            ADD_FAILURE() << run.frames << " frames of exact zeros at "
                          << (run.start - from) * 1000 / output_rate << " ms";
        }
        for (const quiet_run& run :
             quiet_runs(audio, channel, from, frames, 16, longest_quiet_frames + 1)) {
            ADD_FAILURE() << "a quiet stretch of " << run.frames * 1000.0 / output_rate << " ms at "
                          << (run.start - from) * 1000 / output_rate << " ms";
        }
    }
}

struct paced_case {
    const char* name;
    const char* codec_args; // ffmpeg's arguments for the stream
    const char* content_type;
    double piece_seconds; // the server's pieces of an MP3 stream; Ogg goes page by page
};

std::ostream& operator<<(std::ostream& out, const paced_case& c) {
    return out << c.name;
}

const paced_case paced_cases[] = {
    {"vorbis_pages_of_0_2_s", "-c:a libvorbis -page_duration 200000 -f ogg", "audio/ogg", 0},
    {"vorbis_pages_of_0_5_s", "-c:a libvorbis -page_duration 500000 -f ogg", "audio/ogg", 0},
    {"opus_pages_of_0_2_s", "-c:a libopus -page_duration 200000 -f ogg", "audio/ogg", 0},
    {"opus_pages_of_0_5_s", "-c:a libopus -page_duration 500000 -f ogg", "audio/ogg", 0},
    {"mp3_in_pieces_of_0_3_s", "-c:a libmp3lame -b:a 128k -f mp3", "audio/mpeg", 0.3},
};

// A stream of `seconds` of a tone of `hertz` and the pieces a live server sends it in.
struct paced_stream {
    std::string bytes;
    std::vector<timed_piece> pieces;
};

paced_stream make_paced_stream(const temp_dir& media, const paced_case& c, double hertz,
                               double seconds, const std::string& name) {
    make_media("-f lavfi -i sine=frequency=" + std::to_string(hertz) +
                   ":duration=" + std::to_string(seconds) + " -ac 2 " + c.codec_args,
               media.file(name));
    paced_stream stream;
    stream.bytes = read_file(media.file(name));
    stream.pieces = c.piece_seconds > 0
                        ? even_pieces(stream.bytes.size(), 128000 / 8.0, c.piece_seconds)
                        : ogg_pages(stream.bytes);
    return stream;
}

std::string live_head(const char* content_type) {
    return std::string("HTTP/1.0 200 OK\r\nContent-Type: ") + content_type + "\r\n\r\n";
}

class paced_stream_test : public ::testing::TestWithParam<paced_case> {};

TEST_P(paced_stream_test, pages_in_real_time_with_jitter_play_without_a_hole) {
    const paced_case& c = GetParam();
    temp_dir media;
    paced_stream stream = make_paced_stream(media, c, 550, 12, "stream");
    ASSERT_GT(stream.pieces.size(), 10u);
    http_server server([&](const http_request&, int socket) {
        std::mt19937 jitter(15);
        send_all(socket, live_head(c.content_type)) &&
            send_paced(socket, stream.bytes, stream.pieces, 50ms, jitter, server);
    });
    player p(on_terminal(server.url("/live")));
    ASSERT_TRUE(wait_sound_for(p, 7.0)) << p.errors();
    std::vector<int16_t> audio = p.samples();
    size_t start = first_sound(audio);
    expect_no_hole(audio, start, 7 * second);
    for (int channel : {0, 1}) {
        EXPECT_NEAR(frequency(audio, channel, start + second, 5 * second), 550, 2.0);
    }
    quit_in_order(p);
    server.stop();
}

INSTANTIATE_TEST_SUITE_P(paced, paced_stream_test, ::testing::ValuesIn(paced_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(paced_stream, keys_act_within_the_bound_while_the_reserve_rides_out_late_pages) {
    const paced_case& c = paced_cases[1];
    temp_dir media;
    paced_stream stream = make_paced_stream(media, c, 550, 30, "stream");
    http_server server([&](const http_request&, int socket) {
        std::mt19937 jitter(16);
        send_all(socket, live_head(c.content_type)) &&
            send_paced(socket, stream.bytes, stream.pieces, 50ms, jitter, server);
    });
    player p(on_terminal(server.url("/live")));
    ASSERT_TRUE(p.wait_raw_mode());
    ASSERT_TRUE(wait_sound_for(p, 1.0)) << p.errors();
    expect_keys_act_within_bound(p, 550);
    quit_in_order(p);
    server.stop();
}

TEST(paced_stream, after_a_reconnection_the_pages_play_without_a_hole) {
    const paced_case& c = paced_cases[4];
    temp_dir media;
    paced_stream before = make_paced_stream(media, c, 440, 3, "before");
    paced_stream after = make_paced_stream(media, c, 660, 12, "after");
    std::mutex lock;
    int connections = 0;
    http_server server([&](const http_request&, int socket) {
        int connection;
        {
            std::lock_guard<std::mutex> guard(lock);
            connection = connections++;
        }
        // The first connection ends after 3 s, as when the station's source restarts.
        const paced_stream& stream = connection == 0 ? before : after;
        std::mt19937 jitter(17 + connection);
        send_all(socket, live_head(c.content_type)) &&
            send_paced(socket, stream.bytes, stream.pieces, 50ms, jitter, server);
    });
    player p(on_terminal(server.url("/live")));
    auto deadline = std::chrono::steady_clock::now() + 30s;
    size_t back = std::string::npos;
    while (back == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        p.pump(100ms);
        back = find_tone(p.samples(), 660);
    }
    ASSERT_NE(back, std::string::npos) << p.errors();
    std::vector<int16_t> audio = p.samples();
    back = first_sound(audio, 200, back);
    ASSERT_TRUE(p.wait_audio_bytes((back + 7 * second) * 4, 20s));
    expect_no_hole(p.samples(), back, 6 * second);
    quit_in_order(p);
    server.stop();
}

TEST(paced_stream, hls_segments_answered_300_ms_late_play_without_a_hole) {
    temp_dir media;
    std::string folder = media.file("hls");
    ASSERT_EQ(shell("mkdir -p '" + folder + "'"), 0);
    make_media("-f lavfi -i sine=frequency=440:duration=10 -ac 2 -c:a aac -b:a 128k -f hls "
               "-hls_time 2 -hls_list_size 0 -hls_segment_filename '" +
                   folder + "/part%d.ts'",
               folder + "/list.m3u8");
    http_server::handler files = serve_folder(folder);
    http_server server([&](const http_request& request, int socket) {
        if (request.path.ends_with(".ts")) {
            std::this_thread::sleep_for(300ms);
        }
        files(request, socket);
    });
    player p(on_terminal(server.url("/list.m3u8")));
    ASSERT_TRUE(wait_sound_for(p, 9.5, 40s)) << p.errors();
    std::vector<int16_t> audio = p.samples();
    size_t start = first_sound(audio);
    expect_no_hole(audio, start, 9 * second);
    quit_in_order(p);
    server.stop();
}

} // namespace
