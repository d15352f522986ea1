// A live stream joined at any byte opens: a recorded stream served from a chosen offset, opened
// in process for every offset of its first 4 KiB, and played by the real player for a few.
#include "harness.h"

#include "playback/decoder_pipeline.h"
#include "playback/input_allow_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

using namespace e2e;

namespace {

// A live server that replays `stream` from the byte that "?from=N" names, with no length and
// after `head` (the codec headers that a server sends every new listener of an Ogg stream).
// What a listener reads of it before it plays: the probe, the analysis and a few seconds more.
constexpr size_t sent_bytes = 256 * 1024;

struct replay_server {
    std::string stream, head, content_type;
    http_server server;
    replay_server(std::string bytes, std::string type, std::string headers = "")
        : stream(std::move(bytes)), head(std::move(headers)), content_type(std::move(type)),
          server([this](const http_request& request, int socket) { serve(request, socket); }) {}
    void serve(const http_request& request, int socket) {
        size_t from = 0;
        if (size_t at = request.path.find("?from="); at != std::string::npos) {
            from = std::strtoul(request.path.c_str() + at + 6, nullptr, 10);
        }
        std::string response = "HTTP/1.0 200 OK\r\nContent-Type: " + content_type + "\r\n\r\n";
        send_all(socket, response + head) &&
            send_all(socket,
                     std::string_view(stream).substr(std::min(from, stream.size()), sent_bytes));
    }
    std::string url(size_t from) { return server.url("/live?from=" + std::to_string(from)); }
};

// Whether the input at `address` sets up, and the codec of its audio stream.
AVCodecID opened_codec(const std::string& address) {
    decoder_pipeline pipeline;
    pipeline_failure failure;
    if (!open_decoder_pipeline(address.c_str(), false, &pipeline, &failure)) {
        return AV_CODEC_ID_NONE;
    }
    AVCodecID codec = pipeline.stream_parameters->codec_id;
    close_decoder_pipeline(&pipeline);
    return codec;
}

// A 320 kbit/s MP3 capture: at 2 KiB its frames are too few for a sure match, and some offsets
// then look like lyrics or FLAC to a single probe round.
std::string mp3_capture(const temp_dir& media) {
    make_media("-f lavfi -i 'sine=frequency=440:duration=8,aeval=val(0)*6+0.04*(random(0)-0.5)|"
               "val(0)*6-0.04*(random(1)-0.5):c=stereo' -c:a libmp3lame -b:a 320k -write_xing 0 "
               "-id3v2_version 0 -f mp3",
               media.file("capture.mp3"));
    return read_file(media.file("capture.mp3"));
}

// Offsets of `stream` whose first 2 KiB the library's probe, deciding on them alone, does not
// take for MP3; with `unlisted`, only those it takes for a format that a station may not use.
std::vector<size_t> misleading_offsets(const std::string& stream, size_t up_to,
                                       bool unlisted = false) {
    const char* station_demuxers = allow_list_for("http://radio.example/", true).demuxers;
    std::vector<size_t> offsets;
    for (size_t from = 0; from <= up_to; from++) {
        std::string bytes = stream.substr(from, 2048);
        bytes.resize(2048 + AVPROBE_PADDING_SIZE, '\0');
        AVProbeData probe{"", reinterpret_cast<unsigned char*>(bytes.data()), 2048, nullptr};
        int score = 0;
        const AVInputFormat* format = av_probe_input_format3(&probe, 1, &score);
        if (!format || strcmp(format->name, "mp3") != 0) {
            if (!unlisted || (format && !demuxer_allowed(format, station_demuxers))) {
                offsets.push_back(from);
            }
        }
    }
    return offsets;
}

struct network_layer {
    network_layer() {
        av_log_set_level(AV_LOG_QUIET);
        avformat_network_init();
    }
    ~network_layer() { avformat_network_deinit(); }
};

TEST(stream_join, a_live_mp3_joined_at_every_offset_of_its_first_4_kib_opens_as_mp3) {
    network_layer network;
    temp_dir media;
    replay_server replay(mp3_capture(media), "audio/mpeg");
    ASSERT_FALSE(misleading_offsets(replay.stream, 4096).empty())
        << "the capture no longer misleads a single 2 KiB probe round: it shows nothing";
    std::vector<size_t> failed;
    for (size_t from = 0; from <= 4096; from++) {
        if (opened_codec(replay.url(from)) != AV_CODEC_ID_MP3) {
            failed.push_back(from);
        }
    }
    EXPECT_TRUE(failed.empty()) << failed.size() << " offsets fail, the first "
                                << (failed.empty() ? 0 : failed.front());
    replay.server.stop();
}

TEST(stream_join, aac_and_ogg_streams_joined_at_sample_offsets_open) {
    network_layer network;
    temp_dir media;
    make_media("-f lavfi -i sine=frequency=660:duration=6 -ac 2 -c:a aac -b:a 128k -f adts",
               media.file("capture.aac"));
    make_media("-f lavfi -i sine=frequency=550:duration=6 -ac 2 -c:a libvorbis -f ogg",
               media.file("capture.ogg"));
    // A capture of a live stream starts in its middle: the encoder's first frames, which no
    // listener of a station that has been on for a while gets, are left out.
    std::string adts = read_file(media.file("capture.aac"));
    size_t cut = 4096;
    while (cut + 1 < adts.size() && !(static_cast<unsigned char>(adts[cut]) == 0xFF &&
                                      (static_cast<unsigned char>(adts[cut + 1]) & 0xF6) == 0xF0)) {
        cut++;
    }
    replay_server aac(adts.substr(cut), "audio/aac");
    // An Ogg server sends its codec headers first, then the stream from where it stands, which
    // need not be a page boundary.
    std::string ogg = read_file(media.file("capture.ogg"));
    std::vector<timed_piece> pages = ogg_pages(ogg);
    ASSERT_GE(pages.size(), 4u);
    size_t headers = 0;
    while (headers < pages.size() && pages[headers].at_seconds == 0) {
        headers++;
    }
    size_t audio_start = pages[headers].offset;
    replay_server vorbis(ogg.substr(audio_start), "application/ogg", ogg.substr(0, audio_start));
    std::mt19937 generator(15);
    std::uniform_int_distribution<size_t> offset(0, 8192);
    for (int i = 0; i < 40; i++) {
        size_t from = i < 8 ? static_cast<size_t>(i) : offset(generator);
        SCOPED_TRACE(from);
        EXPECT_EQ(opened_codec(aac.url(from)), AV_CODEC_ID_AAC);
        EXPECT_EQ(opened_codec(vorbis.url(from)), AV_CODEC_ID_VORBIS);
    }
    aac.server.stop();
    vorbis.server.stop();
}

TEST(stream_join, the_player_plays_a_live_mp3_joined_where_one_probe_round_is_misled) {
    temp_dir media;
    replay_server replay(mp3_capture(media), "audio/mpeg");
    // Won by formats of each kind: one a station may use, and ones it may not.
    std::vector<size_t> offsets = misleading_offsets(replay.stream, 4096, true);
    ASSERT_FALSE(offsets.empty()) << "no round is won by a format off the list";
    offsets.resize(std::min<size_t>(offsets.size(), 2));
    offsets.push_back(misleading_offsets(replay.stream, 4096).front());
    offsets.push_back(0);
    offsets.push_back(1234);
    for (size_t from : offsets) {
        SCOPED_TRACE(from);
        run_options options;
        options.args = {replay.url(from)};
        options.input = input_kind::terminal;
        player p(options);
        ASSERT_TRUE(wait_sound_for(p, 1.5)) << p.errors();
        std::vector<int16_t> audio = p.samples();
        size_t start = first_sound(audio);
        for (int channel : {0, 1}) {
            EXPECT_NEAR(frequency(audio, channel, start + output_rate / 4, output_rate), 440, 3);
        }
        quit_in_order(p);
    }
    replay.server.stop();
}

} // namespace
