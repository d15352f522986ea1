// Broken, truncated, odd and random media files: each either ends the player with its message
// and status 1, or plays (or stays silent) until "q" ends it with status 0. Nothing may crash,
// hang or write anything else to standard error.
#include "harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <set>

using namespace e2e;
using namespace e2e::texts;

namespace {

using clock_type = std::chrono::steady_clock;

// Every text that a media file can make the player write before it ends with status 1. A
// resampler that cannot be set up writes nothing, hence the empty text.
const std::set<std::string> media_messages = {
    open_failed,       no_stream_info,    no_audio,         no_decoder, codec_context_failed,
    parameters_failed, codec_open_failed, invalid_channels, "",
};

void put_u32_le(std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; i++) {
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

// The fixtures every case is cut from, made once for the whole program.
struct media_set {
    temp_dir dir;
    std::string tone_mp3, tone_ogg, tone_wav, wide_wav, one_frame_mp3, one_frame_wav;
    media_set() {
        tone_mp3 = dir.file("tone.mp3");
        tone_ogg = dir.file("tone.ogg");
        tone_wav = dir.file("tone.wav");
        wide_wav = dir.file("wide.wav");
        one_frame_mp3 = dir.file("one.mp3");
        one_frame_wav = dir.file("one.wav");
        make_media("-f lavfi -i sine=frequency=440:duration=2 -ac 2", tone_mp3);
        make_media("-f lavfi -i sine=frequency=440:duration=2 -ac 2 -c:a libvorbis -q:a 10",
                   tone_ogg);
        make_media("-f lavfi -i sine=frequency=440:duration=1.5 -ac 2 -c:a pcm_s16le", tone_wav);
        // 7.1 at 192 kHz, the tone on every channel.
        make_media("-f lavfi -i sine=frequency=440:duration=1 -af "
                   "'pan=7.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0|c6=c0|c7=c0' -ar 192000 "
                   "-c:a pcm_s16le",
                   wide_wav);
        make_media("-f lavfi -i sine=frequency=440 -frames:a 1 -ac 2", one_frame_mp3);
        make_media("-f lavfi -i sine=frequency=440 -frames:a 1 -ac 2 -c:a pcm_s16le",
                   one_frame_wav);
    }
};

media_set& media() {
    static media_set set;
    return set;
}

// The offset of the first byte of a WAV file's sample data (after the "data" chunk head).
size_t wav_data_offset(const std::string& wav) {
    size_t at = wav.find("data", 12);
    return at == std::string::npos ? 0 : at + 8;
}

enum class expect {
    message, // ends by itself with this message and status 1
    plays,   // keeps playing or stays silent until "q"
    tone,    // plays, and the 440 Hz tone is heard before "q"
};

struct media_case {
    const char* name;
    const char* file_name; // the extension counts for probing
    std::function<std::string()> bytes;
    expect result;
    std::string message = "";
};

std::string cut(const std::string& path, double fraction, size_t odd = 0) {
    std::string bytes = read_file(path);
    return bytes.substr(0, static_cast<size_t>(static_cast<double>(bytes.size()) * fraction) + odd);
}

std::vector<media_case> hostile_cases() {
    return {
        {"empty file", "empty.mp3", [] { return std::string(); }, expect::message, open_failed},
        {"truncated mp3, cut inside a frame", "cut.mp3",
         [] { return cut(media().tone_mp3, 0.6, 7); }, expect::tone},
        {"truncated ogg, cut inside a page", "cut.ogg",
         [] { return cut(media().tone_ogg, 0.6, 5); }, expect::tone},
        {"random bytes named .mp3", "noise.mp3", [] { return random_bytes(6, 40000); },
         expect::message, open_failed},
        {"mp3 frames, then garbage", "garbage.mp3",
         [] {
             std::mt19937 generator(7);
             return read_file(media().tone_mp3).substr(0, 4096) + random_bytes(generator, 40000);
         },
         expect::plays},
        {"wav header, then garbage as samples", "garbage.wav",
         [] {
             std::mt19937 generator(8);
             std::string wav = read_file(media().tone_wav);
             return wav.substr(0, wav_data_offset(wav)) + random_bytes(generator, 40000);
         },
         expect::plays},
        // The library finds no complete set of header pages and refuses the file.
        {"ogg header pages cut by garbage", "garbage.ogg",
         [] {
             std::mt19937 generator(9);
             return read_file(media().tone_ogg).substr(0, 4000) + random_bytes(generator, 40000);
         },
         expect::message, open_failed},
        {"8 channels at 192 kHz", "wide.wav", [] { return read_file(media().wide_wav); },
         expect::tone},
        // The library's mp3 reader refuses a file of a single frame (its header cannot be
        // checked against a following frame).
        {"mp3 of one frame", "one.mp3", [] { return read_file(media().one_frame_mp3); },
         expect::message, open_failed},
        {"wav of one sample frame", "one.wav", [] { return read_file(media().one_frame_wav); },
         expect::plays},
        {"wav with no samples", "none.wav",
         [] {
             std::string wav = read_file(media().tone_wav);
             wav = wav.substr(0, wav_data_offset(wav));
             put_u32_le(wav, 4, static_cast<uint32_t>(wav.size() - 8));
             put_u32_le(wav, wav.size() - 4, 0);
             return wav;
         },
         expect::plays},
        {"wav declaring a huge size", "huge.wav",
         [] {
             std::string wav = read_file(media().tone_wav);
             put_u32_le(wav, 4, 0xFFFFFFF0u);
             put_u32_le(wav, wav_data_offset(wav) - 4, 0xFFFFFFF0u);
             return wav;
         },
         expect::tone},
    };
}

// One run of the player on `path` with keys on a terminal. When it is still running after
// `listen_for` of audio (or after it has stopped by itself), "q" is typed; a run that then
// ends with status 0 is checked for the orderly end.
struct run_result {
    std::optional<int> code;
    bool quit_typed = false;
    std::string errors, out;
    std::vector<int16_t> audio;
};

run_result run_on(const std::string& path, duration listen_for) {
    run_options options;
    options.args = {path};
    options.input = input_kind::terminal;
    player p(options);
    run_result result;
    // A player that fails at once has left key mode again before a check could see it.
    bool raw = false;
    for (auto deadline = clock_type::now() + 20s;
         !raw && p.running() && clock_type::now() < deadline;) {
        raw = (p.terminal_settings().c_lflag & (ECHO | ICANON)) == 0;
        p.pump(10ms);
    }
    if (!raw && !p.running()) {
        result.code = p.wait_code();
    } else {
        EXPECT_TRUE(raw) << "the terminal never went into key mode";
        // The disk driver writes in real time once the device is open, silence included.
        size_t bytes = static_cast<size_t>(listen_for.count()) * output_rate * 4 / 1000;
        auto deadline = clock_type::now() + 20s;
        while (p.running() && p.audio_bytes() < bytes && clock_type::now() < deadline) {
            p.pump(20ms);
        }
        if (p.running()) {
            result.audio = p.samples();
            result.quit_typed = true;
            p.send("q");
        }
        result.code = p.wait_code(20s);
        if (result.quit_typed && result.code == 0) {
            expect_orderly_end(p);
        }
    }
    p.pump(50ms);
    result.errors = p.errors();
    result.out = p.out;
    return result;
}

void check_tone(const std::vector<int16_t>& audio) {
    size_t start = first_sound(audio);
    ASSERT_NE(start, std::string::npos) << "no sound in " << frame_count(audio) << " frames";
    for (int channel : {0, 1}) {
        EXPECT_NEAR(frequency(audio, channel, start + 2205, 11025), 440.0, 3.0);
        EXPECT_GT(peak(audio, channel, start + 2205, 11025), 500);
    }
}

TEST(hostile_media, each_input_gets_its_message_or_plays_until_quit) {
    temp_dir work;
    for (const media_case& c : hostile_cases()) {
        SCOPED_TRACE(c.name);
        std::string path = work.file(c.file_name);
        write_file(path, c.bytes());
        run_result r = run_on(path, 1500ms);
        ASSERT_TRUE(r.code.has_value()) << "did not end after \"q\"";
        if (c.result == expect::message) {
            EXPECT_FALSE(r.quit_typed) << "it kept running";
            EXPECT_EQ(r.code, 1);
            EXPECT_EQ(r.errors, c.message);
            EXPECT_EQ(r.out.find("Player encerrado."), std::string::npos);
        } else {
            EXPECT_TRUE(r.quit_typed) << "it ended by itself";
            EXPECT_EQ(r.code, 0); // and the orderly end, checked by run_on
            if (c.result == expect::tone) {
                check_tone(r.audio);
            }
        }
    }
}

// Mutations of valid files and plain random bytes under several names. The outcome of each is
// not known in advance; it must be one of the two that the player has.
std::string mutate(std::string bytes, std::mt19937& generator) {
    std::uniform_int_distribution<int> kind(0, 4);
    auto position = [&](size_t size) {
        return std::uniform_int_distribution<size_t>(0, size ? size - 1 : 0)(generator);
    };
    int rounds = std::uniform_int_distribution<int>(1, 4)(generator);
    for (int round = 0; round < rounds && !bytes.empty(); round++) {
        switch (kind(generator)) {
        case 0: // flip scattered bytes
            for (int i = 0; i < 16; i++) {
                bytes[position(bytes.size())] ^= static_cast<char>(1 + generator() % 255);
            }
            break;
        case 1: // overwrite a run near the start, where the headers are
            for (size_t i = position(std::min<size_t>(bytes.size(), 256)), n = 0;
                 i < bytes.size() && n < 32; i++, n++) {
                bytes[i] = static_cast<char>(generator());
            }
            break;
        case 2: // truncate
            bytes.resize(position(bytes.size()));
            break;
        case 3: // insert random bytes
            bytes.insert(position(bytes.size()), random_bytes(generator, 1 + generator() % 512));
            break;
        default: { // extreme values in a 32-bit field
            size_t at = position(bytes.size() > 4 ? bytes.size() - 4 : 1);
            uint32_t value = generator() % 2 ? 0xFFFFFFFFu : 0;
            for (int i = 0; i < 4 && at + i < bytes.size(); i++) {
                bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
            }
            break;
        }
        }
    }
    return bytes;
}

TEST(hostile_media, mutated_and_random_inputs_never_crash_hang_or_say_anything_else) {
    constexpr unsigned generator_start = 20240607;
    constexpr int inputs = 60;
    // Every input is tried, however slow the machine: past this limit, which stays below the
    // test's timeout, the run stops and fails with the count it reached.
    constexpr auto limit = 240s;
    std::mt19937 generator(generator_start);
    struct origin {
        const std::string* path;
        const char* name;
    };
    const std::vector<origin> origins = {{&media().tone_mp3, "m.mp3"},
                                         {&media().tone_ogg, "m.ogg"},
                                         {&media().tone_wav, "m.wav"},
                                         {&media().wide_wav, "w.wav"},
                                         {nullptr, "r.mp3"},
                                         {nullptr, "r.ogg"},
                                         {nullptr, "r.wav"}};
    temp_dir work;
    auto started = clock_type::now();
    int tried = 0, messages = 0, quits = 0;
    std::map<std::string, int> by_message;
    for (; tried < inputs && clock_type::now() - started < limit; tried++) {
        const origin& o = origins[static_cast<size_t>(tried) % origins.size()];
        std::string bytes = o.path ? mutate(read_file(*o.path), generator)
                                   : random_bytes(generator, 1 + generator() % 65536);
        SCOPED_TRACE("input " + std::to_string(tried) + " (" + o.name + ", generator start " +
                     std::to_string(generator_start) + ")");
        std::string path = work.file(o.name);
        write_file(path, bytes);
        run_result r = run_on(path, 300ms);
        ASSERT_TRUE(r.code.has_value()) << "did not end after \"q\"";
        if (r.code == 0) {
            quits++;
            EXPECT_TRUE(r.quit_typed); // and the orderly end, checked by run_on
        } else {
            messages++;
            by_message[r.errors]++;
            EXPECT_EQ(r.code, 1) << "ended by a signal or an unexpected status";
            EXPECT_TRUE(media_messages.count(r.errors)) << "standard error: " << r.errors;
        }
        if (::testing::Test::HasFailure()) {
            write_file(std::string(VELTRAMONDE_BINARY) + "-failed-input-" + o.name, bytes);
            FAIL() << "input kept beside the player binary";
        }
    }
    std::cout << "hostile inputs tried: " << tried << " (" << messages
              << " refused with a message, " << quits << " played until \"q\")\n";
    for (const auto& [text, count] : by_message) {
        std::cout << "  " << count << " x " << (text.empty() ? "(no message)\n" : text);
    }
    EXPECT_EQ(tried, inputs) << "the time limit ran out before every input was tried";
}

} // namespace
