// What stations and local files need still opens under the allow-lists: the radio containers
// over HTTP, HLS with each kind of segment and behind a variant list, RTSP from a real server,
// and local audio files of the common kinds. What the lists keep out is in tls_test.cpp (the
// inputs that would open addresses by themselves) and playlist_test.cpp (local addresses from
// the network).
#include "harness.h"

#include <cerrno>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace e2e;
using namespace e2e::texts;

namespace {

constexpr double tone_hertz = 440;
const std::string tone = "-f lavfi -i sine=frequency=440:duration=3 -ac 2";

struct made_input {
    const char* name;
    const char* file_name;
    std::string ffmpeg_args;
};

void expect_plays(const std::string& address) {
    run_options options = on_terminal(address);
    player p(options);
    expect_tone_then_quit(p, tone_hertz);
}

TEST(allowed_inputs, radio_streams_over_http_play) {
    temp_dir folder;
    const made_input streams[] = {
        {"MP3", "tom.mp3", tone + " -c:a libmp3lame -b:a 128k"},
        {"AAC in ADTS", "tom.aac", tone + " -c:a aac -f adts"},
        {"Ogg Vorbis", "tom.ogg", tone + " -c:a libvorbis"},
        {"Ogg Opus", "tom.opus", tone + " -c:a libopus -f ogg"},
        {"FLAC", "tom.flac", tone + " -c:a flac"},
    };
    http_server web(serve_folder(folder.path));
    for (const made_input& stream : streams) {
        SCOPED_TRACE(stream.name);
        make_media(stream.ffmpeg_args, folder.file(stream.file_name));
        expect_plays(web.url(std::string("/") + stream.file_name));
    }
}

// An ID3v2.4 tag with the PRIV frame that HLS puts before each packed audio segment: the
// segment's first timestamp on the 90 kHz clock.
std::string hls_timestamp_tag(uint64_t timestamp) {
    const std::string owner = "com.apple.streaming.transportStreamTimestamp";
    std::string data = owner + '\0';
    for (int shift = 56; shift >= 0; shift -= 8) {
        data += static_cast<char>((timestamp >> shift) & 0xff);
    }
    auto syncsafe = [](size_t size) {
        std::string bytes;
        for (int shift = 21; shift >= 0; shift -= 7) {
            bytes += static_cast<char>((size >> shift) & 0x7f);
        }
        return bytes;
    };
    std::string frame = "PRIV" + syncsafe(data.size()) + std::string(2, '\0') + data;
    return "ID3" + std::string("\x04\x00\x00", 3) + syncsafe(frame.size()) + frame;
}

TEST(allowed_inputs, hls_with_each_kind_of_segment_plays) {
    temp_dir folder;
    make_media(tone + " -c:a aac -f hls -hls_time 1 -hls_list_size 0 -hls_segment_filename " +
                   folder.file("ts%d.ts"),
               folder.file("ts.m3u8"));
    make_media(tone + " -c:a aac -f hls -hls_time 1 -hls_list_size 0 -hls_segment_type fmp4 " +
                   "-hls_fmp4_init_filename fmp4_init.mp4 -hls_segment_filename " +
                   folder.file("fmp4_%d.m4s"),
               folder.file("fmp4.m3u8"));
    // Packed AAC: ADTS segments, each after its timestamp tag.
    make_media(tone + " -c:a aac -f segment -segment_time 1 -segment_format adts",
               folder.file("packed%d.aac"));
    std::string packed = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n";
    for (int i = 0; i < 3; i++) {
        std::string name = "packed" + std::to_string(i) + ".aac";
        std::string segment = read_file(folder.file(name));
        ASSERT_FALSE(segment.empty()) << name;
        write_file(folder.file(name), hls_timestamp_tag(uint64_t{90000} * i) + segment);
        packed += "#EXTINF:1.0,\n" + name + "\n";
    }
    write_file(folder.file("packed.m3u8"), packed + "#EXT-X-ENDLIST\n");
    // A variant list as radios serve it: the stream at two rates.
    make_media(tone + " -c:a aac -b:a 64k -f hls -hls_time 1 -hls_list_size 0 " +
                   "-hls_segment_filename " + folder.file("baixo%d.ts"),
               folder.file("baixo.m3u8"));
    write_file(folder.file("variantes.m3u8"),
               "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.2\"\nbaixo.m3u8\n"
               "#EXT-X-STREAM-INF:BANDWIDTH=128000,CODECS=\"mp4a.40.2\"\nts.m3u8\n");
    http_server web(serve_folder(folder.path));
    for (const char* list : {"/ts.m3u8", "/fmp4.m3u8", "/packed.m3u8", "/variantes.m3u8"}) {
        SCOPED_TRACE(list);
        expect_plays(web.url(list));
    }
}

// A free loopback TCP port.
int free_port() {
    int port = 0;
    int listener = listen_loopback(&port);
    if (listener >= 0) {
        close(listener);
    }
    return port;
}

// Whether something listens on loopback `port`, found without connecting: the RTSP server
// puts its RTP ports back to its default (the same for every server) whenever a connection
// closes while it has no mount, so a probing connection would make servers that run at once
// hand out the same ports.
bool listens(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool taken = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                 errno == EADDRINUSE;
    close(fd);
    return taken;
}

// An RTSP server on loopback with a source that sends it the tone for longer than a test; the
// address that players ask it for is in `address`.
struct rtsp_station {
    rtsp_station() {
        int clients = free_port(), sources = free_port();
        // The RTP ports the server hands out; apart for each test program that runs at once.
        int rtp = 30000 + (getpid() % 1000) * 20;
        server = spawn_process({"rtsp-server-perl", "--clientport", std::to_string(clients),
                                "--serverport", std::to_string(sources), "--client_listen_address",
                                "127.0.0.1", "--source_listen_address", "127.0.0.1",
                                "--rtp_start_port", std::to_string(rtp)},
                               work.file("rtsp-server.log"));
        EXPECT_GT(server, 0);
        // The source connects once the server listens.
        std::string source_address = "rtsp://127.0.0.1:" + std::to_string(sources) + "/tom";
        for (int attempt = 0; attempt < 50 && source < 0 && server > 0; attempt++) {
            std::this_thread::sleep_for(100ms);
            if (listens(sources)) {
                source = spawn_process({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f",
                                        "lavfi", "-i", "sine=frequency=440:duration=60", "-ac", "2",
                                        "-c:a", "aac", "-f", "rtsp", source_address},
                                       work.file("source.log"));
            }
        }
        EXPECT_GT(source, 0) << read_file(work.file("rtsp-server.log"));
        std::this_thread::sleep_for(1s);
        address = "rtsp://127.0.0.1:" + std::to_string(clients) + "/tom";
    }
    ~rtsp_station() {
        stop_process(source);
        stop_process(server);
    }
    temp_dir work;
    pid_t server = -1, source = -1;
    std::string address;
};

TEST(allowed_inputs, an_rtsp_station_plays) {
    rtsp_station rtsp;
    ASSERT_GT(rtsp.source, 0);
    SCOPED_TRACE("typed");
    expect_plays(rtsp.address);
}

// From a station list, RTSP keeps its media over unicast UDP (or within its connection).
TEST(allowed_inputs, an_rtsp_station_from_a_station_list_plays) {
    rtsp_station rtsp;
    ASSERT_GT(rtsp.source, 0);
    http_server web([&](const http_request&, int socket) {
        send_all(socket, http_response(200, R"([{"nome_radio":"Rádio RTSP","url":")" +
                                                rtsp.address + R"("}])"));
    });
    temp_dir work;
    write_station_config(work, web.url("/estacoes.json"));
    player p(directory_mode(work, input_kind::terminal));
    ASSERT_TRUE(p.wait_stdout("]: ", 20s)) << p.errors();
    p.send("0\n");
    ASSERT_TRUE(p.wait_raw_mode(20s));
    expect_tone_then_quit(p, tone_hertz);
}

TEST(allowed_inputs, local_files_of_the_common_kinds_play) {
    temp_dir folder;
    const made_input files[] = {
        {"WAV", "tom.wav", tone},
        {"FLAC", "tom.flac", tone + " -c:a flac"},
        {"M4A", "tom.m4a", tone + " -c:a aac"},
        {"Matroska", "tom.mka", tone + " -c:a libvorbis"},
        {"WMA", "tom.wma", tone + " -c:a wmav2"},
        {"AIFF", "tom.aiff", tone},
    };
    for (const made_input& file : files) {
        SCOPED_TRACE(file.name);
        make_media(file.ffmpeg_args, folder.file(file.file_name));
        expect_plays(folder.file(file.file_name));
    }
}

// Formats that open further files by themselves, as local files of the user's: a concat script
// and a VobSub index beside files that would play.
TEST(allowed_inputs, local_files_that_would_open_others_are_not_opened) {
    temp_dir folder;
    make_media(tone, folder.file("tom.wav"));
    write_file(folder.file("lista.ffconcat"), "ffconcat version 1.0\nfile tom.wav\n");
    write_file(folder.file("legenda.idx"),
               "# VobSub index file, v7 (do not modify this line!)\nsize: 720x480\n"
               "id: en, index: 0\ntimestamp: 00:00:01:000, filepos: 000000000\n");
    write_file(folder.file("legenda.sub"), read_file(folder.file("tom.wav")));
    for (const char* name : {"lista.ffconcat", "legenda.idx"}) {
        SCOPED_TRACE(name);
        run_options options;
        options.args = {folder.file(name)};
        player p(options);
        expect_failure_end(p, open_failed, 20s);
        EXPECT_EQ(p.audio_bytes(), 0u);
    }
}

} // namespace
