// The player under valgrind's memcheck: an orderly quit and every kind of failure exit must
// end with no memory error and no block definitely lost. Memory that the libraries keep
// reachable until the end, and the stack of the keyboard thread that failure exits leave
// running, are not leaks of the player.
#include "harness.h"

#include <gtest/gtest.h>

#include <memory>

using namespace e2e;
using namespace e2e::texts;

namespace {

const std::string valgrind_binary = "/usr/bin/valgrind";
// valgrind's status when it found a memory error or a definite leak.
constexpr int memcheck_found_errors = 99;

std::string source_folder() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind("/e2e/"));
}

// libhwy (through libjxl, through libavcodec) runs RDTSCP in a static initialiser. valgrind
// decodes that instruction only when the processor announces it; on machines that hide it
// (some virtual machines) every run would die of SIGILL before main. There a preloaded stand-in
// replaces the one function that does it, which only calibrates a timer the player never uses.
std::string rdtscp_stand_in(const temp_dir& dir) {
    if (read_file("/proc/cpuinfo").find(" rdtscp") != std::string::npos) {
        return "";
    }
    std::string source = dir.file("hwy_timer.c");
    std::string library = dir.file("hwy_timer.so");
    write_file(source, "unsigned long _ZN3hwy8platform15TimerResolutionEv(void) { return 1; }\n");
    EXPECT_EQ(shell("cc -shared -fPIC -o '" + library + "' '" + source + "'"), 0);
    return library;
}

struct memcheck_tools {
    temp_dir dir;
    std::string preload = rdtscp_stand_in(dir);
};

memcheck_tools& tools() {
    static memcheck_tools t;
    return t;
}

// `options` turned into a run of the player under memcheck that logs to `log`.
run_options under_memcheck(run_options options, const std::string& log) {
    std::vector<std::string> args = {
        "--tool=memcheck",
        "--leak-check=full",
        "--show-leak-kinds=definite",
        "--errors-for-leak-kinds=definite",
        "--error-exitcode=" + std::to_string(memcheck_found_errors),
        "--num-callers=40",
        "--suppressions=" + source_folder() + "/valgrind.supp",
        "--log-file=" + log,
        VELTRAMONDE_BINARY,
    };
    args.insert(args.end(), options.args.begin(), options.args.end());
    options.args = args;
    options.binary = valgrind_binary;
    if (!tools().preload.empty()) {
        options.env.push_back("LD_PRELOAD=" + tools().preload);
    }
    return options;
}

// What the log says at the end of a run: no errors, nothing definitely lost.
void expect_clean_log(const std::string& log_path) {
    std::string log = read_file(log_path);
    ASSERT_NE(log.find("ERROR SUMMARY:"), std::string::npos) << "no summary in:\n" << log;
    EXPECT_NE(log.find("ERROR SUMMARY: 0 errors"), std::string::npos) << log;
    bool nothing_lost = log.find("definitely lost: 0 bytes in 0 blocks") != std::string::npos ||
                        log.find("no leaks are possible") != std::string::npos;
    EXPECT_TRUE(nothing_lost) << log;
}

// valgrind slows start-up down by an order of magnitude.
constexpr duration slow = 180s;

TEST(memcheck, an_orderly_quit_after_playing_frees_everything_it_allocated) {
    temp_dir media;
    make_media("-f lavfi -i sine=frequency=440:duration=1 -ac 2", media.file("tone.mp3"));
    struct mode {
        const char* name;
        std::vector<std::string> args;
    };
    // Directory mode makes the address an owned copy, released at the end as well. The
    // station's stream comes from the same server, as addresses from the list must.
    http_server server([&](const http_request& request, int socket) {
        if (request.path == "/tone.mp3") {
            send_all(socket, http_response(200, read_file(media.file("tone.mp3")), "audio/mpeg"));
            return;
        }
        send_all(socket, http_response(200, "[{\"nome_radio\": \"Tom\", \"url\": \"" +
                                                server.url("/tone.mp3") + "\"}]"));
    });
    write_station_config(media, server.url("/radios.json"));
    for (const mode& m : {mode{"address", {media.file("tone.mp3")}}, mode{"directory", {"-a"}}}) {
        SCOPED_TRACE(m.name);
        std::string log = media.file(std::string(m.name) + ".log");
        run_options options;
        options.args = m.args;
        options.cwd = media.path;
        options.input = input_kind::terminal;
        player p(under_memcheck(options, log));
        if (m.args[0] == "-a") {
            ASSERT_TRUE(p.wait_stdout("]: ", slow)) << p.errors();
            p.send("0\n");
        }
        ASSERT_TRUE(p.wait_raw_mode(slow)) << p.errors();
        // The tone itself in what the device played, not only its silence: the decoder, the
        // resampler and the volume have all run before the quit.
        ASSERT_TRUE(wait_sound_for(p, 0.1, slow)) << p.errors();
        quit_in_order(p, slow);
        expect_clean_log(log);
    }
}

struct failure_case {
    const char* name;
    run_options options;
    std::string errors; // standard error exactly; a prefix when `errors_prefix_only`
    bool errors_prefix_only = false;
};

// Runs all the cases side by side (each waits mostly for valgrind's start-up) and checks each.
void check_failure_exits(std::vector<failure_case> cases, const temp_dir& logs) {
    std::vector<std::unique_ptr<player>> players;
    for (size_t i = 0; i < cases.size(); i++) {
        players.push_back(std::make_unique<player>(
            under_memcheck(cases[i].options, logs.file(std::to_string(i) + ".log"))));
    }
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        player& p = *players[i];
        std::string log = logs.file(std::to_string(i) + ".log");
        EXPECT_EQ(p.wait_code(slow), 1) << read_file(log);
        if (cases[i].errors_prefix_only) {
            EXPECT_TRUE(p.errors().starts_with(cases[i].errors)) << p.errors();
        } else {
            EXPECT_EQ(p.errors(), cases[i].errors);
        }
        expect_clean_log(log);
    }
}

TEST(memcheck, failure_exits_of_the_playback_set_up_lose_nothing) {
    temp_dir media;
    make_media("-f lavfi -i testsrc=duration=0.4:size=32x32:rate=5 -c:v mpeg4",
               media.file("video.avi"));
    make_media("-f lavfi -i sine=frequency=440:duration=1 -ac 2", media.file("tone.mp3"));
    auto with = [](std::vector<std::string> args) {
        run_options options;
        options.args = std::move(args);
        return options;
    };
    run_options no_driver = with({media.file("tone.mp3")});
    no_driver.disk_audio = false;
    no_driver.env = {"SDL_AUDIODRIVER=veltramonde-no-such-driver"};
    std::vector<failure_case> cases = {
        {"usage", with({}), usage(VELTRAMONDE_BINARY)},
        {"unopenable address",
         with({"http://127.0.0.1:" + std::to_string(closed_port()) + "/radio.mp3"}), open_failed},
        {"no audio stream", with({media.file("video.avi")}), no_audio},
        {"audio subsystem cannot start", no_driver, fixed_start(sdl_init_message), true},
    };
    check_failure_exits(cases, media);
}

TEST(memcheck, failure_exits_of_directory_mode_lose_nothing) {
    temp_dir media;
    make_media("-f lavfi -i sine=frequency=440:duration=1 -ac 2", media.file("tone.mp3"));
    http_server server([&](const http_request& request, int socket) {
        if (request.path == "/radios.json") {
            send_all(socket, http_response(200, "[{\"nome_radio\": \"Tom\", \"url\": \"" +
                                                    server.url("/tone.mp3") +
                                                    "\"}, {\"nome_radio\": \"Sem url\"}]"));
        } else {
            send_all(socket, http_response(200, "isto não é JSON", "text/plain"));
        }
    });
    // One folder per case, each with its own config.txt (or none).
    std::vector<std::unique_ptr<temp_dir>> folders;
    auto in_folder = [&](std::optional<std::string> config, std::string answer) {
        folders.push_back(std::make_unique<temp_dir>());
        if (config) {
            write_file(folders.back()->file("config.txt"), *config);
        }
        write_file(folders.back()->file("answer.txt"), answer);
        run_options options;
        options.args = {"-a"};
        options.cwd = folders.back()->path;
        options.input = input_kind::file;
        options.input_file = folders.back()->file("answer.txt");
        return options;
    };
    std::string list = "servidor_url: " + server.url("/radios.json") + "\n";
    std::vector<failure_case> cases = {
        {"no config.txt", in_folder(std::nullopt, ""),
         file_open_failed("config.txt") + no_server_url},
        {"no servidor_url line", in_folder("outra_chave: x\n", ""), no_server_url},
        {"download fails",
         in_folder("servidor_url: http://127.0.0.1:" + std::to_string(closed_port()) + "/\n", ""),
         json_fetch_failed("Couldn't connect to server") + invalid_json},
        {"not JSON", in_folder("servidor_url: " + server.url("/junk") + "\n", ""), invalid_json},
        {"answer out of range", in_folder(list, "2\n"), invalid_input},
        {"chosen station has no url", in_folder(list, "1\n"), invalid_json},
    };
    check_failure_exits(cases, media);
}

} // namespace
