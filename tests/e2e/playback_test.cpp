// The player on the command line: usage, opening failures and what it plays.
#include "harness.h"

#include <gtest/gtest.h>

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace e2e;
using namespace e2e::texts;

namespace {

TEST(command_line, no_argument_prints_usage_with_the_name_as_typed) {
    run_options options;
    options.argv0.emplace("./my-player");
    player p(options);
    expect_failure_end(p, usage("./my-player"));
    EXPECT_EQ(p.out, "");
}

TEST(playback, mono_48k_tone_is_heard_on_both_channels_at_its_pitch) {
    temp_dir media;
    make_media("-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -ac 1",
               media.file("tone.mp3"));
    run_options options;
    options.args = {media.file("tone.mp3")};
    player p(options);
    ASSERT_TRUE(p.wait_audio_bytes(44100 * 4 * 3 / 2));
    p.kill_now(SIGTERM);
    EXPECT_EQ(p.wait_code(), -SIGTERM);
    std::vector<int16_t> audio = p.samples();
    size_t start = first_sound(audio);
    ASSERT_NE(start, std::string::npos);
    for (int channel : {0, 1}) {
        EXPECT_NEAR(frequency(audio, channel, start + 4410, 22050), 440.0, 2.0);
        EXPECT_GT(peak(audio, channel, start + 4410, 22050), 2000);
    }
}

// Plays `options` until `seconds` of audio came after the first sound, then ends the player
// with SIGTERM. Returns the audio played.
std::vector<int16_t> play_and_stop(const run_options& options, double seconds) {
    player p(options);
    EXPECT_TRUE(wait_sound_for(p, seconds)) << "stderr: " << p.errors();
    p.kill_now(SIGTERM);
    EXPECT_EQ(p.wait_code(), -SIGTERM);
    EXPECT_EQ(p.errors(), "");
    return p.samples();
}

// Largest second difference of channel `channel` over [from, from + frames). A sine of
// amplitude A bends by at most A * (2 pi f / rate)^2 from one value to the next (about 4 for a
// loud 100 Hz tone); a click or a restarted resampler bends the curve far more.
int largest_bend(const std::vector<int16_t>& samples, int channel, size_t from, size_t frames) {
    size_t end = std::min(frame_count(samples), from + frames);
    int largest = 0;
    for (size_t f = from + 2; f < end; f++) {
        int bend = samples[2 * f + channel] - 2 * samples[2 * (f - 1) + channel] +
                   samples[2 * (f - 2) + channel];
        largest = std::max(largest, std::abs(bend));
    }
    return largest;
}

// A tone of `hertz` in every sample frame for `seconds`, with no step between neighbouring
// values larger than the sine itself takes at its loudness (a margin for the resampler).
void expect_continuous_tone(const std::vector<int16_t>& audio, double hertz, double seconds) {
    size_t start = first_sound(audio);
    size_t end = last_sound(audio);
    ASSERT_NE(start, std::string::npos);
    double heard = static_cast<double>(end - start) / output_rate;
    EXPECT_NEAR(heard, seconds, 0.05) << "from frame " << start << " to " << end;
    // The edges are left out: the tone ends where the file does, with a jump to silence.
    size_t inner_from = start + 441, inner_frames = end - start - 882;
    for (int channel : {0, 1}) {
        SCOPED_TRACE("channel " + std::to_string(channel));
        int loudness = peak(audio, channel, inner_from, inner_frames);
        EXPECT_GT(loudness, 10000);
        int allowed = static_cast<int>(loudness * 2 * M_PI * hertz / output_rate * 1.3) + 20;
        EXPECT_LE(largest_step(audio, channel, inner_from, inner_frames), allowed);
        double most_bend = loudness * std::pow(2 * M_PI * hertz / output_rate, 2);
        EXPECT_LE(largest_bend(audio, channel, inner_from, inner_frames), most_bend * 3 + 30);
        EXPECT_NEAR(frequency(audio, channel, inner_from, inner_frames), hertz, 1.0);
    }
}

struct tone_case {
    std::string name;
    std::string ffmpeg_args;             // makes the fixture
    std::string file_name;               // of the fixture
    std::vector<std::string> extra_args; // after the address
    double hertz;                        // the tone that must be heard
};

TEST(playback, the_first_audio_stream_is_heard_at_its_pitch) {
    const std::string testsrc = "-f lavfi -i testsrc=size=64x48:rate=10:duration=2 ";
    const std::vector<tone_case> cases = {
        {"two audio streams: only the first",
         "-f lavfi -i sine=frequency=440:duration=2 -f lavfi -i sine=frequency=1000:duration=2 "
         "-map 0:a -map 1:a -c:a aac",
         "two.mkv",
         {},
         440},
        {"two audio streams in ogg, the first made from the second input",
         "-f lavfi -i sine=frequency=1000:duration=2 -f lavfi -i sine=frequency=550:duration=2 "
         "-map 1:a -map 0:a -c:a libvorbis",
         "two.ogg",
         {},
         550},
        {"video at stream 0, mp4",
         testsrc +
             "-f lavfi -i sine=frequency=660:duration=2 -map 0:v -map 1:a -c:v mpeg4 -c:a aac",
         "video.mp4",
         {},
         660},
        {"video at stream 0, mkv",
         testsrc + "-f lavfi -i sine=frequency=330:duration=2 -map 0:v -map 1:a -c:v mpeg4 "
                   "-c:a libmp3lame",
         "video.mkv",
         {},
         330},
        {"a second argument is ignored",
         "-f lavfi -i sine=frequency=770:duration=2",
         "tone.mp3",
         {"-a"},
         770},
        {"stereo 22050 Hz",
         "-f lavfi -i sine=frequency=500:sample_rate=22050:duration=2 -ac 2",
         "tone.wav",
         {"second", "third"},
         500},
    };
    for (const tone_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir media;
        make_media(c.ffmpeg_args, media.file(c.file_name));
        run_options options;
        options.args = {media.file(c.file_name)};
        options.args.insert(options.args.end(), c.extra_args.begin(), c.extra_args.end());
        std::vector<int16_t> audio = play_and_stop(options, 1.5);
        size_t start = first_sound(audio);
        ASSERT_NE(start, std::string::npos);
        for (int channel : {0, 1}) {
            EXPECT_NEAR(frequency(audio, channel, start + 4410, 44100), c.hertz, 2.0);
            EXPECT_GT(peak(audio, channel, start + 4410, 44100), 2000);
        }
    }
}

TEST(playback, a_file_named_like_the_directory_switch_is_played_as_an_address) {
    for (std::string name : {"-A", "--a", "-ab"}) {
        SCOPED_TRACE(name);
        temp_dir media;
        make_media("-f lavfi -i sine=frequency=440:duration=2 -f mp3", media.file(name));
        run_options options;
        options.args = {name};
        options.cwd = media.path;
        std::vector<int16_t> audio = play_and_stop(options, 1.0);
        EXPECT_NE(find_tone(audio, 440), std::string::npos);
    }
}

TEST(playback, chained_ogg_plays_both_parts_at_their_pitch) {
    // Second part: other rate and channel count, so the resampler has to be set up again.
    temp_dir media;
    make_chained_ogg(media.file("chained.ogg"),
                     {{440, 1.5, 48000, 2, ""}, {880, 1.5, 22050, 1, ""}});
    run_options options;
    options.args = {media.file("chained.ogg")};
    std::vector<int16_t> audio = play_and_stop(options, 3.5);
    size_t first = find_tone(audio, 440);
    ASSERT_NE(first, std::string::npos) << "the first part is not heard";
    size_t second = find_tone(audio, 880, first);
    ASSERT_NE(second, std::string::npos) << "the second part is not heard at its pitch";
    // Both parts last 1.5 s: the second starts about that long after the first.
    EXPECT_NEAR(static_cast<double>(second - first) / output_rate, 1.5, 0.25);
    size_t end = last_sound(audio);
    EXPECT_NEAR(static_cast<double>(end - second) / output_rate, 1.5, 0.25);
}

struct continuity_case {
    std::string name;
    int rate;
    double seconds;
    std::string encoding; // ffmpeg output options
    std::string file_name;
    bool clear_channel_mask = false; // of a WAV with an extensible header
};

// Zeroes the channel mask in the extensible format chunk of `wav`, so that the file gives its
// channel count and nothing else.
void clear_channel_mask(std::string& wav) {
    size_t fmt = wav.find("fmt ", 12);
    ASSERT_NE(fmt, std::string::npos);
    // Format tag 0xFFFE (extensible); the mask follows 20 bytes into the chunk's data.
    ASSERT_EQ(wav.substr(fmt + 8, 2), std::string("\xfe\xff", 2)) << "not an extensible header";
    wav.replace(fmt + 8 + 20, 4, std::string(4, '\0'));
}

// The number of resampler set-ups that the counter preloaded into a run wrote down.
int resampler_set_ups(const std::string& count_file) {
    std::string text = read_file(count_file);
    return text.empty() ? 0 : std::atoi(text.c_str());
}

TEST(playback, tones_play_whole_and_without_clicks) {
    // The counter is loaded before the runtime of a player built with AddressSanitizer, which
    // allows that only when told so; the players started from here read the option.
    const char* asan_options = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS",
           ((asan_options ? std::string(asan_options) + ":" : "") + "verify_asan_link_order=0")
               .c_str(),
           1);
    const std::vector<continuity_case> cases = {
        // A WAV names its channels by their count alone (or, with an extensible header, by a
        // mask that may be empty): the set-up takes the default layout for the count, and
        // every frame must fit that set-up rather than set the resampler up again, which
        // restarts its filter and its phase.
        {"wav mono 48000 Hz", 48000, 2, "-c:a pcm_s16le", "mono.wav"},
        {"wav stereo 48000 Hz 24-bit, extensible header with an empty channel mask", 48000, 2,
         "-ac 2 -c:a pcm_s24le", "nomask.wav", true},
        {"wav stereo 48000 Hz", 48000, 2, "-ac 2 -c:a pcm_s16le", "stereo.wav"},
        {"wav mono 22050 Hz float", 22050, 2, "-c:a pcm_f32le", "float.wav"},
        {"au mono 32000 Hz", 32000, 2, "-c:a pcm_s16be", "tone.au"},
        // One 24000-sample frame at 8000 Hz converts to 132300 sample frames, more than the
        // sample buffer holds: the rest must come out of the same frame, not be lost.
        {"flac, one frame of 3 s at 8000 Hz", 8000, 3, "-c:a flac -frame_size 24000", "big.flac"},
        {"flac, 2.5 s frames at 16000 Hz, stereo", 16000, 5, "-ac 2 -c:a flac -frame_size 40000",
         "big2.flac"},
    };
    for (const continuity_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir media;
        // A low, loud tone: a click or a gap is many times the largest step the sine takes.
        make_media("-f lavfi -i 'aevalsrc=0.8*sin(2*PI*100*t):s=" + std::to_string(c.rate) +
                       ":d=" + std::to_string(c.seconds) + "' " + c.encoding,
                   media.file(c.file_name));
        if (c.clear_channel_mask) {
            std::string wav = read_file(media.file(c.file_name));
            clear_channel_mask(wav);
            write_file(media.file(c.file_name), wav);
        }
        run_options options;
        options.args = {media.file(c.file_name)};
        std::string count_file = media.file("set-ups");
        options.env = {"LD_PRELOAD=" SWR_INIT_COUNTER, "SWR_INIT_COUNT_FILE=" + count_file};
        expect_continuous_tone(play_and_stop(options, c.seconds + 0.7), 100, c.seconds);
        // Counted, not timed: one set-up before the first frame, none for the frames after it.
        EXPECT_EQ(resampler_set_ups(count_file), 1) << "resampler set-ups in the run";
    }
}

// A local file in the output format goes through the plain path: what the device plays is the
// file's samples, one after the other, never stretched. A sweep, which no shorter or longer
// copy of itself matches, shows a slowdown or a splice anywhere in it.
TEST(playback, a_local_file_in_the_output_format_plays_sample_for_sample) {
    temp_dir media;
    const std::string sweep =
        "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*(300+300*t)*t+1)|0.4*sin(2*PI*(500+200*t)*t+2):"
        "s=44100:d=3' -c:a pcm_s16le";
    make_media(sweep, media.file("sweep.wav"));
    make_media(sweep + " -f s16le", media.file("sweep.raw"));
    std::string raw = read_file(media.file("sweep.raw"));
    std::vector<int16_t> expected(raw.size() / 2);
    memcpy(expected.data(), raw.data(), expected.size() * 2);
    run_options options;
    options.args = {media.file("sweep.wav")};
    std::vector<int16_t> audio = play_and_stop(options, 3.3);
    size_t start = first_sound(audio, 0);
    ASSERT_NE(start, std::string::npos);
    ASSERT_GE(audio.size(), start * 2 + expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), audio.begin() + start * 2))
        << "the file's samples are not played as they are";
}

// What SDL itself says when it is asked for an audio driver that does not exist.
std::string sdl_error_for_driver(const char* driver) {
    setenv("SDL_AUDIODRIVER", driver, 1);
    std::string text;
    if (SDL_Init(SDL_INIT_AUDIO) != 0) {
        text = SDL_GetError();
    }
    SDL_Quit();
    unsetenv("SDL_AUDIODRIVER");
    return text;
}

std::string prose(int lines) {
    std::string text;
    for (int i = 1; i <= lines; i++) {
        text += "Linha " + std::to_string(i) + ": a rádio toca música o dia inteiro, sem parar.\n";
    }
    return text;
}

struct failure_case {
    std::string name;
    run_options options;
    std::string errors;
    std::string out; // standard output: the banner, or nothing when it comes before
};

TEST(command_line, each_failure_gives_its_message_and_status_1) {
    temp_dir media;
    // Random bytes: taken for a "bin" picture (no audio) with a 1 MiB probe; no format takes
    // them in the 16 KiB of a file's probe or the 2 KiB of a stream's.
    const std::string noise = random_bytes(6, 40000);
    http_server server([&](const http_request& request, int socket) {
        if (request.path == "/noise") {
            send_all(socket, http_response(200, noise, "application/octet-stream"));
        } else if (request.path == "/notes") {
            send_all(socket, http_response(200, prose(5), "text/plain"));
        } else {
            send_all(socket, http_response(404, "not found", "text/plain"));
        }
    });
    make_media("-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -c:v mpeg4",
               media.file("video.mp4"));
    make_media("-f lavfi -i sine=frequency=440:duration=1", media.file("tone.mp3"));
    write_file(media.file("short.txt"), prose(5));
    // Over a kilobyte of text named .txt is taken for ANSI art.
    write_file(media.file("notes.txt"), prose(60));
    write_file(media.file("legendas.srt"), "1\n00:00:01,000 --> 00:00:02,000\nOla mundo\n\n"
                                           "2\n00:00:03,000 --> 00:00:04,000\nTchau\n");
    // A station list: its lines start with "[", which the library would take for timed lyrics.
    write_file(media.file("stations.json"), R"([{"name": "Radio", "url": "http://x/"}])"
                                            "\n");
    write_file(media.file("station.json"), R"({"name": "Radio", "url": "http://x/"})"
                                           "\n");
    write_file(media.file("noise"), noise);
    std::string empty_dir = media.file("empty");
    mkdir(empty_dir.c_str(), 0755);
    std::string sdl_text = sdl_error_for_driver("nonexistent");
    ASSERT_NE(sdl_text, "");

    auto with_args = [](std::vector<std::string> args) {
        run_options options;
        options.args = std::move(args);
        return options;
    };
    // The desktop's sound server, asked for by name, is not running: nothing listens on the
    // socket it names, and no session bus would start one.
    run_options no_sound_server = with_args({media.file("tone.mp3")});
    no_sound_server.disk_audio = false;
    no_sound_server.env = {"SDL_AUDIODRIVER=pulseaudio",
                           "PULSE_SERVER=unix:" + media.file("no-server/native"),
                           "DBUS_SESSION_BUS_ADDRESS=unix:path=" + media.file("no-bus")};
    std::vector<failure_case> cases = {
        {"argument count 0", {}, usage("veltramonde"), ""},
        {"no argument, name with a space", {}, usage("./meu player"), ""},
        {"missing file", with_args({media.file("missing.mp3")}), open_failed, banner},
        {"closed loopback port",
         with_args({"http://127.0.0.1:" + std::to_string(closed_port()) + "/stream"}), open_failed,
         banner},
        {"HTTP 404", with_args({server.url("/radio.mp3")}), open_failed, banner},
        {"short text file", with_args({media.file("short.txt")}), open_failed, banner},
        {"JSON object", with_args({media.file("station.json")}), open_failed, banner},
        // Taken for formats that no audio file has (timed lyrics, ANSI art, subtitles), which
        // are off the allow-list: the input is not opened.
        {"JSON station list", with_args({media.file("stations.json")}), open_failed, banner},
        {"long text file", with_args({media.file("notes.txt")}), open_failed, banner},
        {"subtitle text", with_args({media.file("legendas.srt")}), open_failed, banner},
        {"video only", with_args({media.file("video.mp4")}), no_audio, banner},
        {"random bytes without a name extension", with_args({media.file("noise")}), open_failed,
         banner},
        {"random bytes over HTTP", with_args({server.url("/noise")}), open_failed, banner},
        {"text over HTTP", with_args({server.url("/notes")}), open_failed, banner},
        {"-A", with_args({"-A"}), open_failed, banner},
        {"--a", with_args({"--a"}), open_failed, banner},
        {"-ab", with_args({"-ab"}), open_failed, banner},
        {"second argument -a", with_args({media.file("missing.mp3"), "-a"}), open_failed, banner},
        {"second argument a playable file",
         with_args({media.file("missing.mp3"), media.file("tone.mp3")}), open_failed, banner},
        {"no sound server", no_sound_server,
         sdl_init_failed("Could not setup connection to PulseAudio"), banner},
        {"audio driver that does not exist", with_args({media.file("tone.mp3")}),
         sdl_init_failed(sdl_text), banner},
    };
    cases[0].options.no_arguments_at_all = true;
    cases[1].options.argv0 = "./meu player";
    for (failure_case& c : cases) {
        c.options.cwd = empty_dir;
    }
    cases.back().options.disk_audio = false;
    cases.back().options.env = {"SDL_AUDIODRIVER=nonexistent"};

    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        player p(c.options);
        EXPECT_EQ(p.wait_code(20s), 1);
        EXPECT_EQ(p.err, c.errors);
        EXPECT_EQ(p.out, c.out);
    }
    // The answers came from the server: the player did reach it.
    std::map<std::string, int> requested;
    for (const http_request& request : server.requests()) {
        requested[request.path]++;
    }
    EXPECT_EQ(requested["/radio.mp3"], 1);
    EXPECT_GE(requested["/noise"], 1);
    EXPECT_GE(requested["/notes"], 1);
}

// Deterministic bytes that look like nothing in particular.
std::string garbage(size_t size) {
    std::string bytes(size, '\0');
    uint32_t state = 12345;
    for (char& b : bytes) {
        state = state * 1103515245 + 12345;
        b = static_cast<char>(state >> 24);
    }
    return bytes;
}

TEST(playback, the_library_log_never_reaches_standard_error) {
    temp_dir media;
    make_media("-f lavfi -i sine=frequency=440:duration=2 -b:a 64k", media.file("tone.mp3"));
    std::string tone = read_file(media.file("tone.mp3"));
    struct damaged {
        std::string name, bytes;
    };
    const std::vector<damaged> cases = {
        {"garbage appended", tone + garbage(20000)},
        {"garbage in the middle", tone.substr(0, 5000) + garbage(3000) + tone.substr(5000)},
        {"truncated in a frame", tone.substr(0, tone.size() * 2 / 3 + 77)},
    };
    for (const damaged& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = media.file("damaged.mp3");
        write_file(path, c.bytes);
        // The fixture is only worth something if the library complains about it.
        std::string warnings = shell_output("ffmpeg -nostdin -hide_banner -v warning -i '" + path +
                                            "' -f null - 2>&1 </dev/null");
        ASSERT_NE(warnings, "") << "ffmpeg accepts this file without a warning";
        run_options options;
        options.args = {path};
        player p(options);
        EXPECT_TRUE(wait_sound_for(p, 2.5));
        p.kill_now(SIGTERM);
        EXPECT_EQ(p.wait_code(), -SIGTERM);
        EXPECT_EQ(p.errors(), "");
        EXPECT_NE(find_tone(p.samples(), 440), std::string::npos);
    }
}

TEST(playback, sigint_and_sigterm_end_a_playing_player) {
    temp_dir media;
    make_media("-f lavfi -i sine=frequency=440:duration=3", media.file("tone.mp3"));
    struct signal_case {
        int signal;
        std::vector<std::string> env;
    };
    const std::vector<signal_case> cases = {
        {SIGINT, {}},
        {SIGTERM, {}},
        {SIGINT, {"SDL_NO_SIGNAL_HANDLERS=0"}},
        {SIGTERM, {"SDL_NO_SIGNAL_HANDLERS=0"}},
    };
    for (const signal_case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.env.empty() ? "" : " " + c.env[0]));
        run_options options;
        options.args = {media.file("tone.mp3")};
        options.env = c.env;
        player p(options);
        ASSERT_TRUE(wait_sound_for(p, 0.5));
        p.kill_now(c.signal);
        std::optional<int> status = p.wait_exit(10s);
        ASSERT_TRUE(status) << "still running after the signal";
        EXPECT_TRUE(WIFSIGNALED(*status));
        EXPECT_EQ(WTERMSIG(*status), c.signal);
        EXPECT_EQ(p.out, banner);
        EXPECT_EQ(p.errors(), "");
    }
}

TEST(playback, with_descriptor_0_closed_it_plays_and_takes_no_media_byte_for_a_key) {
    // Tags full of key bytes: read as keys they would quit, pause or change the volume.
    temp_dir media;
    std::string keys(2000, 'q');
    for (size_t i = 0; i < keys.size(); i += 4) {
        keys[i + 1] = 'p';
        keys[i + 2] = '-';
    }
    make_media("-f lavfi -i sine=frequency=440:duration=30 -metadata title=" + keys +
                   " -metadata comment=" + keys + " -id3v2_version 3",
               media.file("keys.mp3"));
    run_options options;
    options.args = {media.file("keys.mp3")};
    options.input = input_kind::closed;
    player p(options);
    bool played = wait_sound_for(p, 4.0);
    p.pump(100ms);
    EXPECT_TRUE(p.running()) << "stdout: " << p.out;
    EXPECT_EQ(p.out, banner);
    ASSERT_TRUE(played);
    std::vector<int16_t> audio = p.samples();
    size_t start = first_sound(audio);
    ASSERT_NE(start, std::string::npos);
    // The same loudness at the start and four seconds later: no pause, no volume change.
    int early = peak(audio, 0, start + 4410, 22050);
    int late = peak(audio, 0, start + 3 * 44100, 22050);
    EXPECT_GT(early, 2000);
    EXPECT_NEAR(late, early, early / 50);
    EXPECT_NE(find_tone(audio, 440, start + 3 * 44100), std::string::npos);
    p.kill_now(SIGTERM);
    EXPECT_EQ(p.wait_code(), -SIGTERM);
    EXPECT_EQ(p.errors(), "");
}

} // namespace
