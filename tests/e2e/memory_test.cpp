// Fault check of memory use while a long file plays. Plain builds only: sanitizers change
// the figures (the test program carries the label "memory" so such runs can leave it out).
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <sstream>

using namespace e2e;

namespace {

// A line such as "VmHWM:   12345 kB" of /proc/PID/status, in kB; -1 when missing.
long status_kb(pid_t pid, const std::string& field) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":")) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

TEST(memory, a_long_file_is_not_decoded_ahead_into_memory) {
    // 600 s of audio is 106 MB at 44100 Hz, 2 channels, 16 bits; decoded ahead and queued
    // whole, it would all be held at once.
    const double seconds = 600;
    const long pcm_kb = static_cast<long>(seconds * output_rate * 4 / 1000);
    temp_dir media;
    make_media("-f lavfi -i sine=frequency=440:sample_rate=8000:duration=600 -ac 1 "
               "-c:a libmp3lame -b:a 8k",
               media.file("long.mp3"));
    run_options options;
    options.args = {media.file("long.mp3")};
    player p(options);
    ASSERT_TRUE(wait_sound_for(p, 4.0));
    long peak_kb = status_kb(p.pid, "VmHWM");
    long now_kb = status_kb(p.pid, "VmRSS");
    ASSERT_GT(peak_kb, 0);
    std::cout << "peak RSS (VmHWM) " << peak_kb << " kB, RSS " << now_kb << " kB after 4 s of "
              << seconds << " s; the file's PCM: " << pcm_kb << " kB\n";
    RecordProperty("vm_hwm_kb", std::to_string(peak_kb));
    EXPECT_LT(peak_kb, pcm_kb / 2);
    EXPECT_NE(find_tone(p.samples(), 440), std::string::npos);
    p.kill_now(SIGTERM);
    EXPECT_EQ(p.wait_code(), -SIGTERM);
    EXPECT_EQ(p.errors(), "");
}

} // namespace
