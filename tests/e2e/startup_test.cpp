// Every kind of local file opens with its first audio stream and plays the same with the short
// format probe that live streams need; how long each takes to be heard is printed, not judged
// (the Icecast mounts' times are in live_radio_test.cpp, the inputs that must fail in
// playback_test.cpp).
#include "harness.h"
#include "icecast.h"

#include <gtest/gtest.h>

using namespace e2e;

namespace {

constexpr size_t second = output_rate; // sample frames

// Positions where `tones` begin, in order, once the last one has played for 0.6 s; empty on
// timeout.
std::vector<size_t> wait_tones(player& p, const std::vector<double>& tones,
                               duration timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<int16_t> audio = p.samples();
        std::vector<size_t> found;
        size_t from = 0;
        for (double hertz : tones) {
            size_t at = find_tone(audio, hertz, from);
            if (at == std::string::npos) {
                break;
            }
            found.push_back(at);
            from = at;
        }
        if (found.size() == tones.size() && frame_count(audio) > found.back() + second * 3 / 5) {
            return found;
        }
        p.pump(50ms);
    }
    return {};
}

// Starts the player on `address`, measures its time to sound and checks that `tones` are
// heard in order at their pitch on both channels; then quits with "q".
void expect_plays(const std::string& name, const std::string& address,
                  const std::vector<double>& tones) {
    run_options options;
    options.args = {address};
    auto started = std::chrono::steady_clock::now();
    player p(options);
    print_time_to_sound(name, time_to_sound(p, started));
    std::vector<size_t> at = wait_tones(p, tones);
    ASSERT_EQ(at.size(), tones.size()) << p.errors();
    std::vector<int16_t> audio = p.samples();
    for (size_t i = 0; i < tones.size(); i++) {
        SCOPED_TRACE(tones[i]);
        expect_tone(audio, at[i], second / 2, tones[i]);
    }
    quit_in_order(p);
}

struct local_input {
    std::string name, file_name, ffmpeg_args;
    std::vector<double> tones;
};

TEST(startup, every_kind_of_local_file_opens_and_plays_the_same) {
    temp_dir media;
    // A cover of random pixels compresses badly: several hundred KiB of ID3v2 tag before the
    // first MP3 frame, far more than the format probe reads.
    make_media("-f lavfi -i testsrc=size=800x800:rate=1,noise=alls=100:allf=t+u -frames:v 1 "
               "-q:v 1",
               media.file("cover.jpg"));
    make_chained_ogg(media.file("chained.ogg"),
                     {{440, 1.5, 44100, 2, ""}, {880, 1.5, 22050, 1, ""}});
    const std::string tone = "-f lavfi -i sine=frequency=440:duration=2";
    const std::vector<local_input> inputs = {
        {"MP3 with a large ID3v2 tag",
         "cover.mp3",
         tone + " -i '" + media.file("cover.jpg") +
             "' -map 0:a -map 1:v -ac 2 -c:a libmp3lame -c:v mjpeg -q:v 1"
             " -disposition:v attached_pic -id3v2_version 3",
         {440}},
        {"AAC in ADTS at 48 kHz",
         "tone.aac",
         "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -ac 2 -c:a aac -f adts",
         {440}},
        {"Ogg Vorbis", "tone.ogg", tone + " -ac 2 -c:a libvorbis", {440}},
        {"FLAC", "tone.flac", tone + " -ac 2 -c:a flac", {440}},
        {"WAV", "tone.wav", tone + " -ac 2", {440}},
        {"MP4 with the video stream first",
         "video_first.mp4",
         "-f lavfi -i testsrc=size=160x120:rate=10:duration=2 " + tone +
             " -map 0:v -map 1:a -c:v mpeg4 -c:a aac -ac 2",
         {440}},
        {"MP3", "tone.mp3", tone + " -ac 2 -c:a libmp3lame -b:a 128k", {440}},
        {"chained Ogg, 44.1 kHz stereo then 22.05 kHz mono", "chained.ogg", "", {440, 880}},
    };
    for (const local_input& input : inputs) {
        SCOPED_TRACE(input.name);
        std::string path = media.file(input.file_name);
        if (!input.ffmpeg_args.empty()) {
            make_media(input.ffmpeg_args, path);
        }
        if (input.file_name == "cover.mp3") {
            std::string bytes = read_file(path);
            ASSERT_TRUE(bytes.starts_with("ID3"));
            size_t tag = (bytes[6] & 0x7f) << 21 | (bytes[7] & 0x7f) << 14 |
                         (bytes[8] & 0x7f) << 7 | (bytes[9] & 0x7f);
            ASSERT_GT(tag, 300u * 1024) << "the tag is too small to matter";
        }
        expect_plays("file: " + input.name, path, input.tones);
    }
}

} // namespace
