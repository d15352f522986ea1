// Scratch folders, files, media and random bytes.
#include "fixtures.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace e2e {

// Gives tests scratch folders, shell commands, media made by ffmpeg and repeatable random bytes.
// Media takes one path: make_media builds an ffmpeg command line, `shell` runs it, and the exit
// status decides between success and failure; make_chained_ogg does this for each link, reads the
// results back and joins their bytes. Paths go between single quotes in the command lines, so they
// must not contain one. A temp_dir deletes its folder when destroyed, so it has to outlive
// whatever still uses a file in it.
temp_dir::temp_dir() {
    char pattern[] = "/tmp/veltramonde-e2e-XXXXXX";
    if (!mkdtemp(pattern)) {
        ADD_FAILURE() << "mkdtemp failed";
    }
    path = pattern;
}

temp_dir::~temp_dir() {
    if (!path.empty()) {
        // The chmod comes first because rm cannot empty a folder whose write permission a test has
        // taken away.
        shell("chmod -R u+rwX '" + path + "' 2>/dev/null; rm -rf '" + path + "'");
    }
}

int shell(const std::string& command) {
    int status = std::system(command.c_str());
    // A shell ended by a signal has no exit status and gives -1, which no real status (0 to 255)
    // can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shell_output(const std::string& command) {
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return text;
    }
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        text.append(chunk, n);
    }
    pclose(pipe);
    return text;
}

void make_media(const std::string& args, const std::string& path) {
    std::string error;
    ASSERT_TRUE(make_media(args, path, &error)) << error;
}

bool make_media(const std::string& args, const std::string& path, std::string* error) {
    std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " '" + path + "' </dev/null";
    if (shell(command) != 0) {
        *error = "failed: " + command;
        return false;
    }
    return true;
}

void make_chained_ogg(const std::string& path, const std::vector<ogg_link>& links) {
    std::string chained;
    for (size_t k = 0; k < links.size(); k++) {
        const ogg_link& link = links[k];
        std::ostringstream args;
        args << "-f lavfi -i sine=frequency=" << link.hertz << ":sample_rate=" << link.sample_rate
             << ":duration=" << link.seconds << " -ac " << link.channels << " -c:a libvorbis "
             << link.extra;
        // For "a.ogg" the parts are "a.ogg.0.ogg", "a.ogg.1.ogg" and so on; they stay in the
        // folder afterwards.
        std::string part = path + "." + std::to_string(k) + ".ogg";
        make_media(args.str(), part);
        chained += read_file(part);
    }
    write_file(path, chained);
}

void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void write_station_config(const temp_dir& dir, const std::string& url) {
    write_file(dir.file("config.txt"), "servidor_url: " + url + "\n");
}

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string random_bytes(std::mt19937& generator, size_t count) {
    // Draws int because the standard does not allow character types for this distribution.
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(count, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(byte(generator));
    }
    return bytes;
}

std::string random_bytes(unsigned generator_start, size_t count) {
    std::mt19937 generator(generator_start);
    return random_bytes(generator, count);
}

} // namespace e2e
