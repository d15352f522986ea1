// The Debian package: built with CPack from the build folder of this test, unpacked into a
// scratch root, and the player in it run from there.
#include "harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <dirent.h>
#include <iostream>
#include <sys/stat.h>

using namespace e2e;
using namespace e2e::texts;

namespace {

using clock_type = std::chrono::steady_clock;

// Without a slash rfind gives npos and the whole path comes back; "/a/b/player" gives "/a/b".
std::string folder_of(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

// Cuts the path the compiler was given for this source at "/tests/e2e/", so that text must be in
// it with a folder before it; otherwise the whole path is returned and no examples are found under
// it.
std::string source_folder() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind("/tests/e2e/"));
}

// A folder that can't be opened gives an empty list, the same as an empty one, so callers check
// for emptiness themselves. Subfolders are listed too, in no set order.
std::vector<std::string> files_in(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(dir);
    }
    return names;
}

bool is_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Both strings are paths inside `dir`, so the package is kept together with the folder it lies in.
// `deb` stays empty until a package is found.
struct built_package {
    temp_dir dir;
    std::string deb, log;
};

// Builds the package into `p`; false when cpack made none.
bool build_package(built_package& p) {
    // The player lies at the top of the build folder, where CPackConfig.cmake is.
    std::string build = folder_of(VELTRAMONDE_BINARY);
    p.log = p.dir.file("cpack.log");
    auto started = clock_type::now();
    // cpack reads its configuration from the current folder, hence the cd; -B keeps what it writes
    // out of the build folder.
    int status = shell("cd '" + build + "' && cpack -G DEB -B '" + p.dir.file("out") + "' >'" +
                       p.log + "' 2>&1");
    auto took = std::chrono::duration_cast<duration>(clock_type::now() - started);
    std::cout << "cpack -G DEB took " << took.count() << " ms\n";
    // EXPECT rather than ASSERT, which can't be used in a function that returns a value. The
    // search below runs even after a bad status.
    EXPECT_EQ(status, 0) << read_file(p.log);
    for (const std::string& name : files_in(p.dir.file("out"))) {
        // cpack leaves its working folder beside the package, so the suffix picks out the package.
        if (name.ends_with(".deb")) {
            p.deb = p.dir.file("out/" + name);
        }
    }
    EXPECT_FALSE(p.deb.empty()) << read_file(p.log);
    return !p.deb.empty();
}

// The package, built once for every test of this program; null after a failure.
const built_package* package() {
    static program_shared<built_package> shared;
    return shared_for_program<built_package>(shared, "package build", build_package);
}

TEST(debian_package, names_the_runtime_libraries_it_needs) {
    const built_package* built = package();
    ASSERT_NE(built, nullptr);
    // Asked for several fields, dpkg-deb prints each as "Name: value"; for a single one it would
    // print the bare value and the searches below would miss.
    std::string fields =
        shell_output("dpkg-deb -f '" + built->deb + "' Package Depends Recommends");
    EXPECT_NE(fields.find("Package: veltramonde\n"), std::string::npos) << fields;
    // The trust store that HTTPS stations are checked against.
    EXPECT_NE(fields.find("Recommends: ca-certificates\n"), std::string::npos) << fields;
    // Found by dpkg-shlibdeps from what the executable links.
    for (const char* library :
         {"libavformat59", "libavcodec59", "libavutil57", "libswresample4", "libsdl2-2.0-0",
          "libsoundtouch1", "libcurl4", "libcjson1", "libsystemd0", "libc6"}) {
        SCOPED_TRACE(library);
        // The " (" demands a version bound and ends the name: "libc6 (>= 2.36)" matches,
        // "libc6-dev (>= 2.36)" does not.
        EXPECT_NE(fields.find(std::string(library) + " ("), std::string::npos) << fields;
    }
    // libpipewire is loaded at run time where there is one: the player starts without it.
    EXPECT_EQ(fields.find("libpipewire"), std::string::npos) << fields;
}

TEST(debian_package, unpacks_the_player_the_man_page_and_the_examples) {
    const built_package* built = package();
    ASSERT_NE(built, nullptr);
    temp_dir root;
    // -x only extracts the files: nothing is installed on the system and no package script runs.
    ASSERT_EQ(shell("dpkg -x '" + built->deb + "' '" + root.path + "'"), 0);
    std::string installed = root.file("usr/bin/veltramonde");
    struct stat st;
    ASSERT_EQ(stat(installed.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);

    std::string dynamic = shell_output("readelf -d '" + installed + "'");
    EXPECT_NE(dynamic.find("(RUNPATH)"), std::string::npos) << dynamic;
    // $ORIGIN is the executable's own folder, so libraries are looked for in usr/lib of whatever
    // root it was unpacked into. The closing bracket rules out further folders after it.
    EXPECT_NE(dynamic.find("Library runpath: [$ORIGIN/../lib]"), std::string::npos) << dynamic;

    std::string man = root.file("usr/share/man/man1/veltramonde.1");
    ASSERT_TRUE(is_file(man));
    // The page formats without a warning and has its sections.
    std::string formatted =
        shell_output("LC_ALL=C.UTF-8 groff -man -Tutf8 -k -ww -P-cbou '" + man + "' 2>&1");
    for (const char* section :
         {"SYNOPSIS", "DIRECTORY MODE", "KEYS", "EXIT STATUS", "DIAGNOSTICS", "EXAMPLES"}) {
        SCOPED_TRACE(section);
        EXPECT_NE(formatted.find(section), std::string::npos);
    }
    // The message must stand on one line of the formatted page, as a line break inside it would
    // defeat the search.
    EXPECT_NE(formatted.find(without_line_end(open_failed)), std::string::npos);
    // groff's complaints are in this text through 2>&1; the word in the page itself would fail the
    // test as well.
    EXPECT_EQ(formatted.find("warning"), std::string::npos) << formatted;

    // The source folder sets the list, so a new example must be packaged too, while an extra file
    // in the package goes unnoticed.
    std::vector<std::string> examples = files_in(source_folder() + "/examples");
    EXPECT_FALSE(examples.empty());
    for (const std::string& name : examples) {
        SCOPED_TRACE(name);
        std::string shipped = root.file("usr/share/doc/veltramonde/examples/" + name);
        ASSERT_TRUE(is_file(shipped));
        EXPECT_EQ(read_file(shipped), read_file(source_folder() + "/examples/" + name));
    }
}

TEST(debian_package, its_player_runs_from_the_unpacked_root) {
    const built_package* built = package();
    ASSERT_NE(built, nullptr);
    temp_dir root;
    ASSERT_EQ(shell("dpkg -x '" + built->deb + "' '" + root.path + "'"), 0);
    std::string installed = root.file("usr/bin/veltramonde");
    {
        run_options options;
        options.binary = installed;
        player p(options);
        expect_failure_end(p, usage(installed));
    }
    temp_dir media;
    make_media("-f lavfi -i sine=frequency=440:duration=2 -ac 2", media.file("tone.mp3"));
    run_options options;
    options.binary = installed;
    options.args = {media.file("tone.mp3")};
    options.input = input_kind::terminal;
    player p(options);
    ASSERT_TRUE(p.wait_raw_mode(30s)) << p.errors();
    // Four bytes a frame (two 16-bit channels) for 1.5 s, less than the 2 s the tone lasts.
    ASSERT_TRUE(p.wait_audio_bytes(output_rate * 4 * 3 / 2, 30s)) << p.errors();
    std::vector<int16_t> audio = p.samples();
    size_t start = first_sound(audio);
    ASSERT_NE(start, std::string::npos);
    // At 44100 Hz this skips 50 ms after the first sound and measures the next 250 ms, well inside
    // the audio waited for.
    EXPECT_NEAR(frequency(audio, 0, start + 2205, 11025), 440.0, 3.0);
    quit_in_order(p, 30s);
}

} // namespace
