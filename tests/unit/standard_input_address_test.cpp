// Addresses that name the file a descriptor has open, by any path to it.
#include "playback/standard_input_address.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Checks that an address is matched to an open descriptor by the file it leads to, not by its
// spelling. Two files and two symbolic links are made in a fresh directory, one file is opened,
// and each address is then compared with that descriptor. The descriptor must stay open through
// the loop, because its entries under /proc and /dev/fd exist only that long.
TEST(opens_file_of_descriptor, every_path_to_the_open_file_and_no_other) {
    char pattern[] = "/tmp/veltramonde-stdin-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    std::string path = dir + "/tone.mp3", other = dir + "/other.mp3";
    for (const std::string& file : {path, other}) {
        // Both files stay empty, so their contents could not tell them apart.
        close(open(file.c_str(), O_WRONLY | O_CREAT, 0644));
    }
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string by_fd = "/proc/self/fd/" + std::to_string(fd);
    // This link reaches the file in two steps, through the descriptor's own entry.
    ASSERT_EQ(symlink(by_fd.c_str(), (dir + "/link").c_str()), 0);
    ASSERT_EQ(symlink(path.c_str(), (dir + "/link_to_file").c_str()), 0);
    struct address_case {
        std::string address;
        bool same;
    } cases[] = {
        {path, true},
        {"file:" + path, true},
        {by_fd, true},
        {"/dev/fd/" + std::to_string(fd), true},
        {"file:" + by_fd, true},
        {dir + "/link", true},
        {dir + "/link_to_file", true},
        {dir + "/./tone.mp3", true},
        {other, false},
        {"file:" + other, false},
        {dir + "/missing.mp3", false},
        {"http://127.0.0.1/" + path, false},
        {"pipe:" + std::to_string(fd), false},
    };
    for (const address_case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(opens_file_of_descriptor(c.address.c_str(), fd), c.same);
    }
    close(fd);
    std::system(("rm -rf '" + dir + "'").c_str());
}

} // namespace
