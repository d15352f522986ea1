// Scratch folders, files, ffmpeg-made media and reproducible random bytes for the tests.
#pragma once
#include <chrono>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;
using duration = std::chrono::milliseconds;

// A fresh temporary folder, removed with everything in it when the object goes.
struct temp_dir {
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    std::string path;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// Runs a shell command line; returns its exit status (or -1).
int shell(const std::string& command);
// Runs a shell command line and returns what it wrote on standard output (and standard
// error, when the command line redirects it there).
std::string shell_output(const std::string& command);

// Makes `path` with ffmpeg from the arguments `args` (everything between "ffmpeg -y" and
// the output path). Fails the current test when ffmpeg fails.
void make_media(const std::string& args, const std::string& path);
// The same for a caller outside a test: false, with the command line in `error`, when ffmpeg
// fails.
bool make_media(const std::string& args, const std::string& path, std::string* error);

// One logical stream of a chained Ogg Vorbis file: a sine of `hertz` for `seconds`, with
// `extra` output arguments for ffmpeg (tags).
struct ogg_link {
    double hertz = 440, seconds = 1;
    int sample_rate = 44100, channels = 2;
    std::string extra;
};
// Writes `path`: `links` encoded one after another, each made beside it first. Fails the current
// test when ffmpeg fails.
void make_chained_ogg(const std::string& path, const std::vector<ogg_link>& links);

void write_file(const std::string& path, std::string_view bytes);
// Writes `dir`'s config.txt naming `url` as the station-list server.
void write_station_config(const temp_dir& dir, const std::string& url);
std::string read_file(const std::string& path);

// `count` bytes from the generator `generator`, or from a fresh one started at
// `generator_start`: inputs that look like nothing in particular, the same on every run.
std::string random_bytes(std::mt19937& generator, size_t count);
std::string random_bytes(unsigned generator_start, size_t count);

} // namespace e2e
