// Key-to-ear latency: white noise played bit for bit, a key typed, the first frame that differs.
#include "key_measures.h"

#include "players.h"
#include "servers.h"

#include <algorithm>
#include <csignal>
#include <map>
#include <random>
#include <thread>

namespace compare {

namespace {

// White noise (no frame silent on both channels) played bit for bit at gain 1.0, so that the
// first frame that differs from it after a key is the key's effect.
std::vector<int16_t> make_noise(size_t frames) {
    std::vector<int16_t> values(frames * 2);
    uint32_t state = 12345;
    for (int16_t& v : values) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<int16_t>(static_cast<int>(state >> 16) % 24001 - 12000);
    }
    for (size_t f = 0; f < frames; f++) {
        if (values[2 * f] == 0 && values[2 * f + 1] == 0) {
            values[2 * f] = 1;
        }
    }
    return values;
}

std::string wav_bytes(const std::vector<int16_t>& values) {
    auto le = [](uint32_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; i++) {
            out += static_cast<char>((v >> (8 * i)) & 0xff);
        }
        return out;
    };
    auto data = static_cast<uint32_t>(values.size() * 2);
    return "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(2, 2) +
           le(output_rate, 4) + le(output_rate * 4, 4) + le(4, 2) + le(16, 2) + "data" +
           le(data, 4) + std::string(reinterpret_cast<const char*>(values.data()), data);
}

uint32_t frame_at(const std::vector<int16_t>& v, size_t f) {
    return static_cast<uint16_t>(v[2 * f]) |
           static_cast<uint32_t>(static_cast<uint16_t>(v[2 * f + 1])) << 16;
}

bool silent(const std::vector<int16_t>& v, size_t f) {
    return v[2 * f] == 0 && v[2 * f + 1] == 0;
}

uint64_t pair_key(const std::vector<int16_t>& v, size_t f) {
    return static_cast<uint64_t>(frame_at(v, f)) << 32 | frame_at(v, f + 1);
}

// Where an output frame came from in the noise: two neighbouring frames as one sorted key.
using noise_index = std::vector<std::pair<uint64_t, uint32_t>>;
noise_index index_noise(const std::vector<int16_t>& noise) {
    noise_index index;
    for (size_t f = 0; f + 1 < noise.size() / 2; f++) {
        index.emplace_back(pair_key(noise, f), static_cast<uint32_t>(f));
    }
    std::sort(index.begin(), index.end());
    return index;
}

long find_in_noise(const noise_index& index, const std::vector<int16_t>& out, size_t f) {
    uint64_t key = pair_key(out, f);
    auto at = std::lower_bound(index.begin(), index.end(), std::make_pair(key, 0u));
    return at != index.end() && at->first == key ? static_cast<long>(at->second) : -1;
}

constexpr size_t pause_frames = output_rate / 10; // a silence this long is the pause

// The first frame from `at` (the output's length when the key was typed) that shows the key's
// effect: for "resume" the first frame that is not silent; for "pause" the first frame of a
// silence of at least 100 ms (a shorter one is the device running dry; the noise goes on after
// it where it stopped); for "volume" the first frame that differs from the noise (this
// player's step shows it at 0.9, mpv's any other level).
size_t effect_frame(const std::vector<int16_t>& out, const std::vector<int16_t>& noise,
                    const noise_index& index, size_t at, const std::string& what, bool mpv) {
    size_t frames = out.size() / 2;
    if (what == "resume") {
        for (size_t f = at; f < frames; f++) {
            if (!silent(out, f)) {
                return f;
            }
        }
        return std::string::npos;
    }
    size_t f = at > 4096 ? at - 4096 : 0; // where gain 1.0 still played the noise as it is
    long source = -1;
    while (f + 1 < frames && (source = find_in_noise(index, out, f)) < 0) {
        f++;
    }
    for (auto n = static_cast<size_t>(source); source >= 0 && f < frames && n < noise.size() / 2;) {
        if (frame_at(out, f) == frame_at(noise, n)) {
            f++;
            n++;
            continue;
        }
        if (silent(out, f)) {
            size_t run = 0;
            while (f + run < frames && silent(out, f + run)) {
                run++;
            }
            if (run >= pause_frames) {
                return what == "pause" ? f : std::string::npos;
            }
            f += run;
            continue;
        }
        bool scaled = true;
        for (int c = 0; c < 2; c++) {
            float product = static_cast<float>(noise[2 * n + c]) * (1.0f - 0.1f);
            scaled = scaled && out[2 * f + c] == static_cast<int16_t>(product);
        }
        return what == "volume" && (scaled || mpv) ? f : std::string::npos;
    }
    return std::string::npos;
}

// Key-to-ear latency of `binary` (or mpv: its keys "9" and "p") on a local WAV of noise and on
// a loopback stream of it (half a second at once, then at the pace it plays): "-" then "+"
// `presses` times, then "p" and "p" as often, each followed by 0.7 s; returns the rows.
std::vector<key_row> key_rows(const bench& b, const std::string& runs_key,
                              const std::string& binary, const output& out, bool mpv = false) {
    int presses = runs_for(b, runs_key);
    constexpr auto settle = 700ms;
    std::vector<int16_t> noise =
        make_noise(static_cast<size_t>((3.0 + presses * 2.8) * output_rate));
    noise_index index = index_noise(noise);
    std::string wav = wav_bytes(noise);
    temp_dir place;
    shell("chown '" + b.user + "' '" + place.path + "' && chmod 755 '" + place.path + "'");
    write_file(place.file("noise.wav"), wav);
    std::vector<timed_piece> pieces = even_pieces(wav.size(), byte_rate, 0.01);
    for (timed_piece& piece : pieces) {
        piece.at_seconds -= 0.5;
    }
    std::mt19937 generator(1);
    http_server server([&](const http_request&, int socket) {
        send_all(socket, "HTTP/1.0 200 OK\r\nContent-Type: audio/wav\r\n\r\n") &&
            send_paced(socket, wav, pieces, 0ms, generator, server);
    });
    char down = mpv ? '9' : '-', up = mpv ? '0' : '+';
    std::vector<key_row> rows;
    for (bool stream : {false, true}) {
        monitor_recording recording;
        std::string error;
        if (out.recorded && !start_recording(out.env, b.user, out.fragment_ms,
                                             place.file("monitor.raw"), recording, &error)) {
            say(error);
            continue;
        }
        run_options options;
        options.binary = mpv ? resolved("mpv") : binary;
        if (mpv) {
            options.args = {"--no-config", "--no-video", "--ao=sdl", "--audio-format=s16"};
        }
        options.args.push_back(stream ? server.url("/noise.wav") : place.file("noise.wav"));
        options.input = input_kind::terminal;
        options.stdout_on_terminal = true; // mpv reads keys only when its output is a terminal
        options.env = out.env;
        options.disk_audio = !out.recorded;
        options.user = b.user;
        auto origin = steady::now();
        player p(options);
        audio_watch w;
        w.path = out.recorded ? recording.path : p.audio_path;
        w.recorded = out.recorded;
        auto wait_polling = [&](std::chrono::microseconds how_long) {
            auto end = steady::now() + how_long;
            while (steady::now() < end) {
                poll_audio(w, origin);
                p.pump(0ms);
                std::this_thread::sleep_for(500us);
            }
        };
        bool ok = p.wait_raw_mode(20s);
        // Play a while first: the queue reaches its steady level.
        while (ok && !(w.first_sound >= 0 && seconds_since(origin) > w.first_sound + 1.5)) {
            ok = seconds_since(origin) < 30;
            wait_polling(50ms);
        }
        struct press {
            std::string what;
            double at;
            size_t frames;
        };
        std::vector<press> done;
        auto type = [&](char key, const std::string& what) {
            poll_audio(w, origin);
            done.push_back(
                {what, seconds_since(origin), w.log.empty() ? 0 : w.log.back().size / 4});
            p.send(std::string(1, key));
            wait_polling(settle);
        };
        for (int i = 0; ok && i < presses; i++) {
            type(down, "volume");
            type(up, "");
        }
        for (int i = 0; ok && i < presses; i++) {
            type('p', "pause");
            type('p', "resume");
        }
        p.send("q");
        if (!p.wait_exit(10s)) {
            p.kill_now(SIGKILL);
            p.wait_exit(5s);
        }
        if (out.recorded) {
            std::this_thread::sleep_for(100ms);
        }
        poll_audio(w, origin);
        std::vector<int16_t> samples = out.recorded ? recorded_samples(recording) : p.samples();
        stop_recording(recording);
        std::map<std::string, std::vector<double>> latency;
        for (const press& k : done) {
            if (k.what.empty()) {
                continue;
            }
            size_t f = effect_frame(samples, noise, index, k.frames, k.what, mpv);
            if (f != std::string::npos) {
                latency[k.what].push_back(heard_at(w.log, f, w.recorded) - k.at);
            }
        }
        if (!ok) {
            say("key latency: no sound from the player");
        }
        std::string shown = stream ? "loopback HTTP stream, real time" : "local WAV file";
        rows.push_back(
            {shown, std::string("\"") + down + "\" (volume)", latency["volume"], presses});
        rows.push_back({shown, "\"p\" (pause)", latency["pause"], presses});
        rows.push_back({shown, "\"p\" (resume)", latency["resume"], presses});
    }
    server.stop();
    return rows;
}

// The Markdown table of `rows`: input, key, presses found of those made, median, smallest,
// largest, spread.
std::string key_markdown(const std::vector<key_row>& rows) {
    std::string table = "| input | key | presses | median s | min s | max s | spread s |\n"
                        "|---|---|---|---|---|---|---|\n";
    for (const key_row& row : rows) {
        table += "| " + row.input + " | " + row.key + " | " + std::to_string(row.seconds.size()) +
                 "/" + std::to_string(row.asked) + " | ";
        if (row.seconds.empty()) {
            table += "- | - | - | - |\n";
            continue;
        }
        auto [low, high] = std::minmax_element(row.seconds.begin(), row.seconds.end());
        table += fixed(median(row.seconds), 3) + " | " + fixed(*low, 3) + " | " + fixed(*high, 3) +
                 " | " + fixed(*high - *low, 3) + " |\n";
    }
    return table;
}

// Met when every press of `rows` was found and the slowest median is within `limit` seconds.
std::string key_verdict(const std::vector<key_row>& rows, double limit) {
    if (rows.empty()) {
        return "no key figures: MISSED";
    }
    double worst = 0;
    int short_rows = 0;
    for (const key_row& row : rows) {
        short_rows += static_cast<int>(row.seconds.size()) < row.asked;
        if (!row.seconds.empty()) {
            worst = std::max(worst, median(row.seconds));
        }
    }
    return "slowest median " + fixed(worst, 3) + " s (target <= " + fixed(limit, 2) + " s)" +
           (short_rows
                ? ", " + std::to_string(short_rows) + " row(s) with fewer presses found than made"
                : "") +
           ": " + (worst <= limit && !short_rows ? "met" : "MISSED");
}

// Each key table's title, and its target in seconds (0: none, no verdict).
struct key_table_kind {
    const char* name;
    const char* title;
    double limit;
};
const key_table_kind key_tables[] = {
    {"keys", "Key-to-ear latency, disk driver (target <= 0.25 s):", 0.25},
    {"keys_mpv",
     "The same for mpv (its keys \"9\" and \"p\"; ffplay without a window takes no keys):", 0},
    {"keys_pulse", "Key-to-ear latency, PulseAudio, 1024 frames (target <= 0.30 s):", 0.30},
    {"keys_pulse_2048", "Key-to-ear latency, PulseAudio, 2048-frame build (for comparison):", 0},
    {"keys_pulse_mpv", "Key-to-ear latency, PulseAudio, mpv:", 0},
    {"keys_stack_pulse",
     "Key-to-ear latency, PulseAudio, SDL_AUDIODRIVER unset (target <= 0.30 s):", 0.30},
    {"keys_stack_pipewire",
     "Key-to-ear latency, PipeWire, SDL_AUDIODRIVER unset (target <= 0.30 s):", 0.30},
};

} // namespace

void measure_keys(bench& b) {
    say("key-to-ear latency, disk driver");
    b.keys["keys"] = key_rows(b, "keys", b.player, disk);
    b.keys["keys_mpv"] = key_rows(b, "keys", b.player, disk, true);
}

void measure_keys_pulse(bench& b) {
    say("key-to-ear latency, PulseAudio, 1024 and 2048 frames");
    output out = pulse_output(*pulse_server(b), 10);
    b.keys["keys_pulse"] = key_rows(b, "keys_pulse", b.player, out);
    b.keys["keys_pulse_2048"] = key_rows(b, "keys_pulse", b.player_2048, out);
    b.keys["keys_pulse_mpv"] = key_rows(b, "keys_pulse", b.player, out, true);
}

void measure_keys_stack(bench& b) {
    say("key-to-ear latency, PulseAudio, SDL_AUDIODRIVER unset");
    b.keys["keys_stack_pulse"] =
        key_rows(b, "keys_stack", b.player, pulse_output(*pulse_server(b), 10));
    if (cut_short) {
        return;
    }
    say("key-to-ear latency, PipeWire");
    pipewire_server& pw = *pipewire(b);
    // The key measure compares what it records with what it sent, frame for frame: the graph
    // runs at the player's 44100 Hz meanwhile, so that nothing is resampled.
    force_rate(pw, 44100);
    b.keys["keys_stack_pipewire"] =
        key_rows(b, "keys_stack", b.player, {pw.client_env(), true, 50});
    force_rate(pw, 0);
}

std::string key_section(const bench& b, const std::string& name) {
    auto rows = b.keys.find(name);
    if (rows == b.keys.end()) {
        return "";
    }
    for (const key_table_kind& kind : key_tables) {
        if (name == kind.name) {
            std::string text = std::string(kind.title) + "\n\n" + key_markdown(rows->second);
            return kind.limit > 0 ? text + "\n" + key_verdict(rows->second, kind.limit) + "\n"
                                  : text;
        }
    }
    return "";
}

} // namespace compare
