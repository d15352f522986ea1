// The console controls through a real pseudo-terminal: banner, volume bar, pause status,
// quitting, the terminal's settings on every way out, and what the keys do to the sound.
#include "harness.h"
#include "key_sequences.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <pty.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace e2e;

namespace {

using namespace e2e::texts;

std::string repeat(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; i++) {
        all += text;
    }
    return all;
}

// The bars drawn by ten presses of "+" from 1.0: just above the tenths, then exactly 2.0.
std::string ten_steps_up() {
    std::string all;
    for (int tenth = 11; tenth <= 19; tenth++) {
        all += volume_bar(tenth, "1." + std::to_string(tenth - 10));
    }
    return all + volume_bar(20, "2.0");
}

// The bars drawn by ten presses of "-" from 1.0: just below the tenths, then exactly 0.0.
std::string ten_steps_down() {
    std::string all;
    for (int tenth = 9; tenth >= 1; tenth--) {
        all += volume_bar(tenth - 1, "0." + std::to_string(tenth));
    }
    return all + volume_bar(0, "0.0");
}

constexpr size_t rate = output_rate;
constexpr size_t frame_bytes = 4;

// Fixtures made once for the whole program.
struct media_files {
    temp_dir dir;
    std::string tone_mp3; // 2 s of 440 Hz
    // 4 s of a rising sweep (300 Hz to 1500 Hz) at 0.7 of full scale, sine on the left and
    // cosine on the right, so that no frame of it is silent on both channels; PCM at the
    // output format, so what is played equals the file's samples exactly at gain 1.0.
    std::string sweep_wav;
    std::vector<int16_t> sweep;
};

const media_files& media() {
    // Destroyed at exit, which removes the folder.
    static std::unique_ptr<media_files> files = [] {
        auto made = std::make_unique<media_files>();
        made->tone_mp3 = made->dir.file("tone.mp3");
        make_media("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2", made->tone_mp3);
        made->sweep_wav = made->dir.file("sweep.wav");
        make_media("-f lavfi -i \"aevalsrc=exprs=0.7*sin(2*PI*(300*t+150*t*t))|"
                   "0.7*cos(2*PI*(300*t+150*t*t)):s=44100:d=4\" -c:a pcm_s16le",
                   made->sweep_wav);
        std::string raw_path = made->dir.file("sweep.raw");
        make_media("-i '" + made->sweep_wav + "' -f s16le -c:a pcm_s16le", raw_path);
        std::string raw = read_file(raw_path);
        made->sweep.resize(raw.size() / 2);
        memcpy(made->sweep.data(), raw.data(), made->sweep.size() * 2);
        return made;
    }();
    return *files;
}

size_t frames_played(const player& p) {
    return p.audio_bytes() / frame_bytes;
}

bool silent_frame(const std::vector<int16_t>& audio, size_t f) {
    return audio[2 * f] == 0 && audio[2 * f + 1] == 0;
}

// Last frame that is not silent on both channels, or npos.
size_t last_non_silent(const std::vector<int16_t>& audio) {
    for (size_t f = frame_count(audio); f-- > 0;) {
        if (!silent_frame(audio, f)) {
            return f;
        }
    }
    return std::string::npos;
}

// The frames that are not silent on both channels, in order.
std::vector<int16_t> without_silence(const std::vector<int16_t>& audio) {
    std::vector<int16_t> kept;
    for (size_t f = 0; f < frame_count(audio); f++) {
        if (!silent_frame(audio, f)) {
            kept.push_back(audio[2 * f]);
            kept.push_back(audio[2 * f + 1]);
        }
    }
    return kept;
}

// Longest run of silent frames from `from` on.
size_t longest_silence(const std::vector<int16_t>& audio, size_t from) {
    size_t longest = 0, run = 0;
    for (size_t f = from; f < frame_count(audio); f++) {
        run = silent_frame(audio, f) ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// Share of the values of both channels over [from, from + frames) that sit at a limit.
double clipped_share(const std::vector<int16_t>& audio, size_t from, size_t frames) {
    size_t end = std::min(frame_count(audio), from + frames), clipped = 0;
    for (size_t i = 2 * from; i < 2 * end; i++) {
        clipped += audio[i] == 32767 || audio[i] == -32768;
    }
    return end > from ? static_cast<double>(clipped) / static_cast<double>(2 * (end - from)) : 0;
}

// Settings that differ from the defaults in every group, so that restoring anything but the
// captured record shows.
termios unusual_terminal() {
    termios settings = fresh_terminal_settings();
    settings.c_iflag |= IXANY | IUTF8;
    settings.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
    settings.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL | ECHOKE);
    settings.c_lflag |= NOFLSH;
    settings.c_cc[VERASE] = 0x08;
    settings.c_cc[VEOF] = 0x01;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 2;
    cfsetispeed(&settings, B9600);
    cfsetospeed(&settings, B9600);
    return settings;
}

// ---------------------------------------------------------------------------------------------
// What the keys print.

struct key_case {
    const char* name;
    std::string keys;
    std::string shown; // stdout after the banner
};

TEST(console_output, keys_print_the_volume_bar_and_the_status_line_to_the_byte) {
    std::string other_keys = std::string("aAzZ09 x.,\x1b[A\x1b[B") +
                             // "+", "-", "p", "q", "=", "_" with the high bit set
                             "\xab" + "\xad" + "\xf0" + "\xf1" + "\xbd" + "\xdf";
    std::vector<key_case> cases = {
        {"one minus from 1.0", "-", volume_bar(8, "0.9")},
        {"ten plus reach 2.0", repeat("+", 10), ten_steps_up()},
        {"plus at 2.0 redraws 20 cells", repeat("+", 12),
         ten_steps_up() + volume_bar(20, "2.0") + volume_bar(20, "2.0")},
        {"ten minus reach 0.0", repeat("-", 10), ten_steps_down()},
        {"minus at 0.0 redraws 0 cells", repeat("-", 11), ten_steps_down() + volume_bar(0, "0.0")},
        {"one minus from 2.0", repeat("+", 10) + "-", ten_steps_up() + volume_bar(18, "1.9")},
        {"= acts as +", "=", volume_bar(11, "1.1")},
        {"_ acts as -", "_", volume_bar(8, "0.9")},
        {"= and _ step like + and -", repeat("=", 10) + "_",
         ten_steps_up() + volume_bar(18, "1.9")},
        {"p pauses and P resumes", "pP", paused_line + playing_line},
        {"status line after a bar", "-p", volume_bar(8, "0.9") + paused_line},
        {"bar after a status line", "p+", paused_line + volume_bar(11, "1.1")},
        {"other keys print nothing", other_keys + "+", volume_bar(11, "1.1")},
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.name);
        player p(on_terminal(media().tone_mp3));
        ASSERT_TRUE(p.wait_raw_mode());
        p.send(c.keys);
        EXPECT_TRUE(p.wait_stdout(banner + c.shown)) << p.out;
        quit_in_order(p);
        EXPECT_EQ(p.out, banner + c.shown + closing);
    }
}

TEST(console_output, keys_are_not_echoed_and_output_processing_stays_on) {
    run_options options = on_terminal(media().tone_mp3);
    options.stdout_on_terminal = true;
    player p(options);
    ASSERT_TRUE(p.wait_raw_mode());
    p.send("k+x");
    ASSERT_TRUE(p.wait_stdout(volume_bar(11, "1.1"))) << p.out;
    quit_in_order(p);
    // The terminal turns every line feed into a carriage return and a line feed.
    std::string expected = banner + volume_bar(11, "1.1") + closing;
    for (size_t at = 0; (at = expected.find('\n', at)) != std::string::npos; at += 2) {
        expected.insert(at, "\r");
    }
    EXPECT_EQ(p.out, expected);
}

// ---------------------------------------------------------------------------------------------
// What terminals send besides the player's keys.

TEST(console_sequences, function_arrow_and_alt_keys_do_nothing_and_the_keys_after_them_act) {
    temp_dir folder;
    std::string tone = folder.file("tone.mp3");
    make_media("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=20", tone);
    player p(on_terminal(tone));
    ASSERT_TRUE(p.wait_raw_mode());
    ASSERT_NE(wait_first_sound(p), std::string::npos);
    // Each sequence in one piece, as a terminal sends it, then "+" and "-": their two bars, and
    // nothing else, say that the sequence left the player unpaused at 1.0 and drew nothing.
    const std::vector<key_sequence> table = terminal_key_sequences();
    const std::string bars = volume_bar(11, "1.1") + volume_bar(10, "1.0");
    std::string typed, expected = banner;
    for (const key_sequence& sequence : table) {
        typed += sequence.bytes + "+-";
        expected += bars;
    }
    p.send(typed);
    bool all_shown = p.wait_stdout(expected, 20s);
    EXPECT_TRUE(all_shown);
    if (!all_shown || p.out != expected) {
        // The first row whose two bars are not where they belong.
        size_t row = 0, at = banner.size();
        while (row < table.size() && at <= p.out.size() &&
               p.out.compare(at, bars.size(), bars) == 0) {
            row++;
            at += bars.size();
        }
        ADD_FAILURE() << "after \"" << (row < table.size() ? table[row].name : "the last row")
                      << "\": " << p.out.substr(at, 200);
        return;
    }
    ASSERT_TRUE(p.running());
    // Still at 1.0, and still playing: the tone goes on.
    std::vector<int16_t> audio = p.samples();
    EXPECT_NE(first_sound(audio, 200, frame_count(audio) - rate / 10), std::string::npos);
    // Keys that come with a sequence act, in order.
    p.send("\x1b[1;5P+p");
    ASSERT_TRUE(p.wait_stdout(expected + volume_bar(11, "1.1") + paused_line));
    // A lone ESC does nothing of its own, and the key after it acts.
    p.send("\x1b");
    p.pump(300ms);
    quit_in_order(p);
    EXPECT_EQ(p.out, expected + volume_bar(11, "1.1") + paused_line + closing);
}

// ---------------------------------------------------------------------------------------------
// Quitting.

TEST(console_quit, q_and_Q_end_the_run_with_the_closing_line_also_while_paused) {
    struct quit_case {
        const char* name;
        std::string before; // keys pressed first, with what they show
        std::string shown;
        std::string quit;
    };
    std::vector<quit_case> cases = {
        {"q while playing", "", "", "q"},
        {"Q while playing", "", "", "Q"},
        {"q while paused", "p", paused_line, "q"},
        {"Q while paused", "p", paused_line, "Q"},
        {"q after pause and resume", "pp", paused_line + playing_line, "q"},
    };
    for (const quit_case& c : cases) {
        SCOPED_TRACE(c.name);
        player p(on_terminal(media().tone_mp3));
        ASSERT_TRUE(p.wait_raw_mode());
        ASSERT_NE(wait_first_sound(p), std::string::npos);
        p.send(c.before);
        ASSERT_TRUE(p.wait_stdout(banner + c.shown));
        p.send(c.quit);
        expect_orderly_end(p);
        EXPECT_EQ(p.out, banner + c.shown + closing);
    }
}

TEST(console_quit, q_pressed_while_the_stream_is_still_opening_lets_set_up_finish_then_exits_0) {
    std::string body = read_file(media().tone_mp3);
    std::atomic<bool> q_sent{false}, answered{false};
    http_server server([&](const http_request&, int socket) {
        // Answers only well after the key was pressed, so the key surely comes first.
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!q_sent && !server.stopping() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        for (int i = 0; i < 200 && !server.stopping(); i++) {
            std::this_thread::sleep_for(10ms);
        }
        answered = true;
        send_all(socket, http_response(200, body, "audio/mpeg"));
    });
    player p(on_terminal(server.url("/slow.mp3")));
    ASSERT_TRUE(p.wait_raw_mode());
    p.send("q");
    q_sent = true;
    p.pump(100ms);
    // The banner comes before the stream is opened; nothing else is written meanwhile.
    EXPECT_EQ(p.out, banner);
    EXPECT_FALSE(answered);
    expect_orderly_end(p, 20s);
    EXPECT_TRUE(answered);
    EXPECT_EQ(p.out, banner + closing);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(console_quit, p_pressed_while_the_stream_is_still_opening_makes_playback_start_paused) {
    std::string body = read_file(media().tone_mp3);
    std::atomic<bool> p_sent{false};
    http_server server([&](const http_request&, int socket) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!p_sent && !server.stopping() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(500ms);
        send_all(socket, http_response(200, body, "audio/mpeg"));
    });
    player p(on_terminal(server.url("/slow.mp3")));
    ASSERT_TRUE(p.wait_raw_mode());
    p.send("p");
    ASSERT_TRUE(p.wait_stdout(paused_line));
    p_sent = true;
    // The device plays from its opening on: a second of it is silence while paused.
    ASSERT_TRUE(wait_frames(p, rate));
    EXPECT_EQ(first_sound(p.samples()), std::string::npos);
    p.send("p");
    ASSERT_TRUE(p.wait_stdout(paused_line + playing_line));
    EXPECT_NE(wait_first_sound(p), std::string::npos);
    quit_in_order(p);
    EXPECT_EQ(p.out, banner + paused_line + playing_line + closing);
}

// ---------------------------------------------------------------------------------------------
// The terminal's settings.

TEST(console_terminal, only_echo_and_line_mode_change_and_the_settings_come_back_after_a_quit) {
    struct settings_case {
        const char* name;
        std::optional<termios> start;
    };
    std::vector<settings_case> cases = {
        {"default settings", std::nullopt},
        {"unusual settings", unusual_terminal()},
    };
    for (const settings_case& c : cases) {
        SCOPED_TRACE(c.name);
        run_options options = on_terminal(media().tone_mp3);
        options.terminal_start = c.start;
        player p(options);
        termios before = p.settings_before_start;
        ASSERT_TRUE(p.wait_raw_mode());
        termios expected_raw = before;
        expected_raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
        EXPECT_EQ(settings_difference(expected_raw, p.terminal_settings()), "");
        // The keys work whatever VMIN and VTIME say.
        p.send("-");
        EXPECT_TRUE(p.wait_stdout(volume_bar(8, "0.9")));
        // The orderly end includes the settings as they were before the run.
        quit_in_order(p);
    }
}

// ---------------------------------------------------------------------------------------------
// Suspending and resuming.

// Waits until `pid` has left the stopped state and returns when it did.
std::chrono::steady_clock::time_point wait_resumed(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (process_state(pid) == 'T' && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    return std::chrono::steady_clock::now();
}

// Waits until the terminal of `p` has echo and line mode off; the time it took from `since`.
duration key_mode_back_after(player& p, std::chrono::steady_clock::time_point since) {
    auto deadline = since + 5s;
    while ((p.terminal_settings().c_lflag & (ECHO | ICANON)) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    return std::chrono::duration_cast<duration>(std::chrono::steady_clock::now() - since);
}

// What the shell `shell` printed for the command line `command` (typed with its Enter), its
// output ending in `marker` and the next prompt: the text between `marker`'s opening and the
// closing "|".
std::string shell_answer(player& shell, const std::string& command, const std::string& marker) {
    size_t from = shell.out.size();
    shell.send(command + "\r");
    // The echo of the typed line holds the marker too, not followed by the answer's "=".
    std::string opening = marker + "=";
    auto found = [&] {
        size_t at = shell.out.find(opening, from);
        return at != std::string::npos && shell.out.find('|', at) != std::string::npos;
    };
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         !found() && std::chrono::steady_clock::now() < deadline;) {
        shell.pump(10ms);
    }
    if (!found()) {
        ADD_FAILURE() << "no answer to " << command << ": " << shell.out.substr(from);
        return "";
    }
    size_t at = shell.out.find(opening, from) + opening.size();
    return shell.out.substr(at, shell.out.find('|', at) - at);
}

TEST(console_resume, keys_act_at_once_after_ctrl_z_and_fg_in_an_interactive_shell) {
    run_options options;
    options.binary = "/bin/bash";
    // The prompt and the job messages on the terminal too, as in a terminal window.
    // (PS1 set on the way: a shell that is not interactive drops it.)
    options.args = {"-c", "exec env PS1='$ ' /bin/bash --norc --noprofile -i 2>&1"};
    options.env = {"HISTFILE=/dev/null", "TERM=dumb"};
    options.input = input_kind::terminal;
    options.stdout_on_terminal = true;
    player shell(options);
    ASSERT_TRUE(shell.wait_stdout("$ ")) << shell.out << shell.err;
    const std::string settings_command = "printf 'S%s=%s|\\n' 1 \"$(stty -g)\"";
    std::string before = shell_answer(shell, settings_command, "S1");
    ASSERT_FALSE(before.empty());
    shell.send(std::string(VELTRAMONDE_BINARY) + " " + media().tone_mp3 + "\r");
    ASSERT_TRUE(shell.wait_stdout("VELTRAMONDE"));
    ASSERT_TRUE(shell.wait_raw_mode());
    ASSERT_NE(wait_first_sound(shell), std::string::npos);
    std::string children = shell_output("pgrep -P " + std::to_string(shell.pid));
    pid_t player_pid = static_cast<pid_t>(std::atoi(children.c_str()));
    ASSERT_GT(player_pid, 0) << children;

    // Ctrl-Z: the shell takes the terminal back with its own settings.
    shell.send("\x1a");
    ASSERT_TRUE(shell.wait_stdout("Stopped"));
    EXPECT_EQ(process_state(player_pid), 'T');
    shell.send("fg\r");
    auto resumed = wait_resumed(player_pid);
    EXPECT_LE(key_mode_back_after(shell, resumed), 100ms);
    // "p" without Enter acts at once, and is not echoed.
    size_t mark = shell.out.size();
    auto pressed = std::chrono::steady_clock::now();
    shell.send("p");
    const std::string paused = terminal_form(paused_line);
    ASSERT_TRUE(shell.wait_stdout(paused));
    EXPECT_LE(std::chrono::steady_clock::now() - pressed, 100ms);
    // From the first status line after the key (found without its line end) to the end: that
    // line alone.
    EXPECT_EQ(shell.out.substr(shell.out.find(paused.substr(0, paused.size() - 2), mark)), paused);
    shell.send("q");
    ASSERT_TRUE(shell.wait_stdout(terminal_form(closing)));
    EXPECT_EQ(shell_answer(shell, "printf 'E%s=%s|\\n' 1 \"$?\"", "E1"), "0");
    EXPECT_EQ(shell_answer(shell, settings_command, "S1"), before);
    shell.send("exit\r");
    EXPECT_EQ(shell.wait_code(), 0);
}

TEST(console_resume, keys_act_at_once_after_sigcont_whoever_changed_the_settings_meanwhile) {
    player p(on_terminal(media().tone_mp3));
    ASSERT_TRUE(p.wait_raw_mode());
    ASSERT_NE(wait_first_sound(p), std::string::npos);
    p.kill_now(SIGSTOP);
    for (int i = 0; i < 1000 && process_state(p.pid) != 'T'; i++) {
        std::this_thread::sleep_for(1ms);
    }
    // Echo and line mode on again while it is stopped, as a shell would leave them.
    tcsetattr(p.input_fd, TCSANOW, &p.settings_before_start);
    p.kill_now(SIGCONT);
    auto resumed = wait_resumed(p.pid);
    EXPECT_LE(key_mode_back_after(p, resumed), 100ms);
    p.send("p");
    ASSERT_TRUE(p.wait_stdout(paused_line));
    // The orderly end puts back the settings of the start.
    quit_in_order(p);
    EXPECT_EQ(p.out, banner + paused_line + closing);
}

TEST(console_failure_exits,
     an_unopenable_address_ends_with_status_1_at_once_and_restores_the_terminal) {
    // Answers "not found" only after the player has surely switched the terminal and its
    // keyboard thread sits in its read.
    std::atomic<bool> raw_mode_seen{false};
    http_server server([&](const http_request&, int socket) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!raw_mode_seen && !server.stopping() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(300ms);
        send_all(socket, http_response(404, "no", "text/plain"));
    });
    struct failure_case {
        const char* name;
        std::string address;
        std::optional<termios> start;
        bool slow; // fails only after the terminal switch can be seen
    };
    std::vector<failure_case> cases = {
        {"missing file", "/nonexistent/stream.mp3", std::nullopt, false},
        {"refused connection", "http://127.0.0.1:" + std::to_string(closed_port()) + "/",
         unusual_terminal(), false},
        {"not found after a wait", server.url("/missing"), std::nullopt, true},
        {"not found after a wait, unusual settings", server.url("/missing"), unusual_terminal(),
         true},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        raw_mode_seen = false;
        run_options options = on_terminal(c.address);
        options.terminal_start = c.start;
        player p(options);
        termios before = p.settings_before_start;
        if (c.slow) {
            ASSERT_TRUE(p.wait_raw_mode());
            raw_mode_seen = true;
        }
        // Nothing is typed: a wait for the keyboard thread would never end.
        expect_failure_end(p, open_failed, 20s);
        EXPECT_EQ(p.out, banner);
        EXPECT_EQ(settings_difference(before, p.terminal_settings()), "");
    }
}

TEST(console_failure_exits, standard_input_by_any_name_is_refused_before_a_key_is_read) {
    temp_dir folder;
    // Bytes that would act as keys, then the tone: read as either, they would show.
    std::string keys_and_tone = folder.file("keys_and_tone.mp3");
    write_file(keys_and_tone, "+-p+" + read_file(media().tone_mp3));
    std::string link = folder.file("entrada");
    ASSERT_EQ(symlink("/dev/stdin", link.c_str()), 0);
    std::string playlist = folder.file("lista.m3u");
    write_file(playlist, "#EXTM3U\n/dev/fd/0\n");
    struct stdin_case {
        const char* name;
        std::string address;
        input_kind input;
        std::string input_file;
        bool typed = true; // on the terminal: keys typed, which must not act
    };
    const stdin_case cases[] = {
        {"cat FILE | veltramonde /dev/stdin", "/dev/stdin", input_kind::pipe, ""},
        {"/dev/fd/0 from a file", "/dev/fd/0", input_kind::file, keys_and_tone},
        {"/proc/self/fd/0 from a file", "/proc/self/fd/0", input_kind::file, keys_and_tone},
        {"a link to /dev/stdin on the terminal", link, input_kind::terminal, ""},
        {"file:/dev/stdin on the terminal", "file:/dev/stdin", input_kind::terminal, ""},
        {"the very file redirected to it", keys_and_tone, input_kind::file, keys_and_tone},
        {"file: and the redirected file", "file:" + keys_and_tone, input_kind::file, keys_and_tone},
        // Its entries are tried while the keys are read already: nothing is typed.
        {"a local playlist that names it", playlist, input_kind::terminal, "", false},
    };
    for (const stdin_case& c : cases) {
        SCOPED_TRACE(c.name);
        run_options options;
        options.args = {c.address};
        options.input = c.input;
        options.input_file = c.input_file;
        if (c.input == input_kind::pipe) {
            // The player's status is the pipeline's.
            options.launcher = {"sh", "-c", "cat '" + keys_and_tone + "' | \"$0\" \"$@\""};
        }
        player p(options);
        if (c.input == input_kind::terminal && c.typed) {
            p.send("+-p+");
        }
        expect_failure_end(p, open_failed, 5s);
        EXPECT_EQ(p.out, banner);
        EXPECT_EQ(p.audio_bytes(), 0u);
        if (c.input == input_kind::terminal) {
            EXPECT_EQ(settings_difference(p.settings_before_start, p.terminal_settings()), "");
        }
    }
}

TEST(console_failure_exits, a_keyboard_thread_that_cannot_start_ends_the_run_with_status_1) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot lay its memory out beside such a stack limit";
#endif
    run_options options = on_terminal(media().tone_mp3);
    options.terminal_start = unusual_terminal();
    // A new thread's stack is as large as the stack limit unless it names its size, as SDL's
    // threads do: one beyond the address space cannot be mapped, so only the keys' thread fails.
    options.launcher = {"prlimit", "--stack=" + std::to_string(uint64_t{1} << 48)};
    player p(options);
    expect_failure_end(p, keyboard_failed, 5s);
    EXPECT_EQ(p.out, banner);
    EXPECT_EQ(p.audio_bytes(), 0u);
    EXPECT_EQ(settings_difference(p.settings_before_start, p.terminal_settings()), "");
}

// ---------------------------------------------------------------------------------------------
// Redirected input and the end of a file.

TEST(console_redirected_input, key_bytes_act_in_order_and_the_player_goes_on_at_their_end) {
    const std::string keys = "+p+Pz+";
    const std::string shown = volume_bar(11, "1.1") + paused_line + volume_bar(12, "1.2") +
                              playing_line + volume_bar(13, "1.3");
    for (input_kind kind : {input_kind::file, input_kind::pipe}) {
        SCOPED_TRACE(kind == input_kind::file ? "from a file" : "from a pipe");
        temp_dir keys_dir;
        write_file(keys_dir.file("keys"), keys);
        run_options options;
        options.args = {media().tone_mp3};
        options.input = kind;
        options.input_file = keys_dir.file("keys");
        player p(options);
        if (kind == input_kind::pipe) {
            p.send(keys);
            p.close_input();
        }
        EXPECT_TRUE(p.wait_stdout(banner + shown)) << p.out;
        // Past the end of the 2 s file and of the keys, it neither ends nor spins.
        ASSERT_TRUE(wait_frames(p, rate * 3));
        EXPECT_TRUE(p.running());
        double cpu_before = cpu_seconds(p.pid);
        p.pump(2s);
        double cpu_used = cpu_seconds(p.pid) - cpu_before;
        EXPECT_TRUE(p.running());
        EXPECT_LT(cpu_used, 0.5) << "processor time over 2 s of waiting";
        p.kill_now(SIGTERM);
        EXPECT_EQ(p.wait_code(), -SIGTERM);
        EXPECT_EQ(p.out, banner + shown);
        EXPECT_EQ(p.errors(), "");
    }
}

TEST(console_end_of_file, the_player_stays_silent_in_its_loop_until_q) {
    player p(on_terminal(media().tone_mp3));
    ASSERT_TRUE(p.wait_raw_mode());
    size_t start = wait_first_sound(p);
    ASSERT_NE(start, std::string::npos);
    // The tone lasts 2 s; wait a second and a half beyond it.
    ASSERT_TRUE(wait_frames(p, start + rate * 7 / 2));
    EXPECT_TRUE(p.running());
    std::vector<int16_t> audio = p.samples();
    size_t last = last_non_silent(audio);
    ASSERT_NE(last, std::string::npos);
    EXPECT_GT(last, start + rate * 3 / 2) << "the tone was cut short";
    EXPECT_LT(last, start + rate * 5 / 2) << "sound went on after the end of the file";
    quit_in_order(p);
    EXPECT_EQ(p.out, banner + closing);
}

// ---------------------------------------------------------------------------------------------
// What the keys do to the sound.

TEST(console_sound, volume_down_to_0_0_is_silent_within_0_45_s_of_audio_after_the_key) {
    player p(on_terminal(media().sweep_wav));
    ASSERT_TRUE(p.wait_raw_mode());
    size_t start = wait_first_sound(p);
    ASSERT_NE(start, std::string::npos);
    p.send(repeat("-", 10));
    ASSERT_TRUE(p.wait_stdout(volume_bar(0, "0.0")));
    size_t acted = frames_played(p);
    // The sweep would go on for 4 s; look at the output past that point.
    ASSERT_TRUE(wait_frames(p, std::max(start + rate * 9 / 2, acted + key_effect_frames)));
    std::vector<int16_t> audio = p.samples();
    EXPECT_GT(peak(audio, 0, start, rate / 20), 20000);
    size_t last = last_non_silent(audio);
    ASSERT_NE(last, std::string::npos);
    EXPECT_LT(last, acted + key_effect_frames)
        << "the sweep was still heard " << (last - acted) * 1000 / rate
        << " ms of audio after the volume reached 0.0";
    quit_in_order(p);
}

TEST(console_sound, plus_presses_scale_the_samples_by_the_gain_within_0_45_s_and_clip) {
    const double full = 0.7 * 32767;
    player p(on_terminal(media().sweep_wav));
    ASSERT_TRUE(p.wait_raw_mode());
    size_t start = wait_first_sound(p);
    ASSERT_NE(start, std::string::npos);
    ASSERT_TRUE(wait_frames(p, start + rate / 4));
    std::vector<int16_t> audio = p.samples();
    for (int channel : {0, 1}) {
        EXPECT_NEAR(peak(audio, channel, start + rate / 20, rate / 10), full, full * 0.01);
    }

    struct step {
        std::string keys;
        std::string shown;
        double gain;
    };
    for (const step& s : {step{"++", volume_bar(12, "1.2"), 1.2},
                          step{repeat("+", 8), volume_bar(20, "2.0"), 2.0}}) {
        SCOPED_TRACE(s.shown);
        p.send(s.keys);
        ASSERT_TRUE(p.wait_stdout(s.shown));
        // Past the queue bound and the device buffer, the new gain is heard.
        size_t mark = frames_played(p);
        ASSERT_TRUE(wait_frames(p, mark + key_effect_frames + rate / 10));
        audio = p.samples();
        size_t from = mark + key_effect_frames;
        ASSERT_LT(from + rate / 10, start + rate * 4) << "the sweep ended before it was measured";
        for (int channel : {0, 1}) {
            double expected = std::min(full * s.gain, 32767.0);
            EXPECT_NEAR(peak(audio, channel, from, rate / 10), expected, expected * 0.01);
        }
        if (s.gain == 2.0) {
            // About half of the doubled values lie beyond full scale and sit at the limits.
            EXPECT_GT(clipped_share(audio, from, rate / 10), 0.3);
            int lowest = 0;
            for (size_t i = 2 * from; i < 2 * (from + rate / 10); i++) {
                lowest = std::min(lowest, static_cast<int>(audio[i]));
            }
            EXPECT_EQ(lowest, -32768);
        } else {
            EXPECT_EQ(clipped_share(audio, from, rate / 10), 0.0);
        }
    }
    quit_in_order(p);
}

TEST(console_sound, pause_is_silent_within_0_45_s_of_audio_and_resume_continues_where_it_stopped) {
    std::string body = read_file(media().sweep_wav);
    http_server server([&](const http_request&, int socket) {
        send_all(socket, http_response(200, body, "audio/wav"));
    });
    const std::vector<int16_t>& sweep = media().sweep;
    struct input_case {
        const char* name;
        std::string address;
    };
    for (const input_case& c :
         {input_case{"file", media().sweep_wav}, input_case{"HTTP", server.url("/sweep.wav")}}) {
        SCOPED_TRACE(c.name);
        player p(on_terminal(c.address));
        ASSERT_TRUE(p.wait_raw_mode());
        size_t start = wait_first_sound(p);
        ASSERT_NE(start, std::string::npos);
        ASSERT_TRUE(wait_frames(p, start + rate / 2));
        p.send("p");
        ASSERT_TRUE(p.wait_stdout(paused_line));
        size_t mark = frames_played(p);
        ASSERT_TRUE(wait_frames(p, mark + rate * 3 / 2));
        std::vector<int16_t> audio = p.samples();
        // The queue has played out: silence from 0.45 s after the key on.
        size_t silent_from = mark + key_effect_frames;
        size_t now = frame_count(audio);
        for (int channel : {0, 1}) {
            EXPECT_EQ(peak(audio, channel, silent_from, now - silent_from), 0)
                << "channel " << channel << ": still heard 0.45 s of audio after the pause";
        }
        p.send("p");
        ASSERT_TRUE(p.wait_stdout(paused_line + playing_line));

        // Wait until every frame of the sweep has been heard once.
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (without_silence(p.samples()).size() < sweep.size() &&
               std::chrono::steady_clock::now() < deadline) {
            p.pump(100ms);
        }
        audio = p.samples();
        std::vector<int16_t> heard = without_silence(audio);
        // The sweep has no silent frame, so with the silence taken out the output is the sweep
        // itself: nothing skipped, dropped or repeated around the pause.
        ASSERT_EQ(heard.size(), sweep.size());
        auto mismatch = std::mismatch(heard.begin(), heard.end(), sweep.begin());
        EXPECT_TRUE(mismatch.first == heard.end())
            << "output differs from the sweep at frame " << (mismatch.first - heard.begin()) / 2;
        EXPECT_GT(longest_silence(audio, start), rate * 7 / 10);
        quit_in_order(p);
    }
}

} // namespace
