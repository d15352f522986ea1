// The installed player: where it goes, how it finds its libraries, and that it runs.
#include "harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#ifndef VELTRAMONDE_BUILD_DIR
#error "VELTRAMONDE_BUILD_DIR must name the build folder to install from"
#endif
#ifndef VELTRAMONDE_CMAKE
// Used when the build names no cmake; the shell then finds it through PATH.
#define VELTRAMONDE_CMAKE "cmake"
#endif

using namespace e2e;
using namespace e2e::texts;

namespace {

TEST(install, puts_a_runnable_player_in_bin_that_looks_for_its_libraries_beside_it) {
    temp_dir prefix;
    std::string log = prefix.file("install.log");
    // Single quotes keep paths with spaces whole; the log lies inside the prefix, so it goes with
    // it.
    ASSERT_EQ(shell(std::string("'") + VELTRAMONDE_CMAKE + "' --install '" + VELTRAMONDE_BUILD_DIR +
                    "' --prefix '" + prefix.path + "' >'" + log + "' 2>&1"),
              0)
        << read_file(log);
    std::string installed = prefix.file("bin/veltramonde");
    struct stat st;
    ASSERT_EQ(stat(installed.c_str(), &st), 0) << read_file(log);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(st.st_mode & S_IXUSR);

    std::string dynamic = shell_output("readelf -d '" + installed + "'");
    EXPECT_NE(dynamic.find("(RUNPATH)"), std::string::npos) << dynamic;
    // The loader replaces $ORIGIN with the binary's own folder, so bin/veltramonde searches the
    // prefix's lib wherever the prefix lies.
    EXPECT_NE(dynamic.find("Library runpath: [$ORIGIN/../lib]"), std::string::npos) << dynamic;
    // The parentheses matter: an RPATH entry, unlike RUNPATH, would be searched before
    // LD_LIBRARY_PATH.
    EXPECT_EQ(dynamic.find("(RPATH)"), std::string::npos) << dynamic;

    run_options options;
    options.binary = installed;
    player p(options);
    // No arguments are set here, so usage and exit code 1 show that the program got past loading
    // its libraries.
    EXPECT_EQ(p.wait_code(), 1);
    EXPECT_EQ(p.err, usage(installed));
    EXPECT_EQ(p.out, "");
}

} // namespace
