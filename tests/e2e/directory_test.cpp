// Directory mode ("-a") through the real player: config.txt, the station-list download from a
// loopback server, the numbered list, the answer typed on a terminal, and the chosen station
// played with the console keys.
#include "harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace e2e;
using namespace e2e::texts;

namespace {

// What an address that cannot be parsed leaves on stderr. In the config cases below it is followed
// by invalid_json: the fetch fails first, then the missing body is refused as a list.
const std::string bad_url = json_fetch_failed("URL using bad/illegal format or missing URL");
// Typed at the start of a line in canonical mode: the read sees the end of input.
const std::string end_of_input = "\x04";

// Replaces every "@" in `text` with `base` (the server's "http://127.0.0.1:PORT").
std::string with_base(std::string text, const std::string& base) {
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
        text.replace(at, 1, base);
        // Stepping over the inserted text keeps a base that itself holds "@" from being replaced
        // again without end.
        at += base.size();
    }
    return text;
}

// JSON text of `text` as a string literal (quotes and backslashes escaped).
std::string json_string(const std::string& text) {
    std::string quoted = "\"";
    // Only the quote and the backslash get a backslash in front, so a"b becomes "a\"b". Control
    // bytes pass through as they are; a caller that needs valid JSON must not pass any.
    for (char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

// A server whose every answer is `respond(request)`, sent whole.
http_server::handler answer_with(std::function<std::string(const http_request&)> respond) {
    // `respond` is captured by value because the handler is called long after this function has
    // returned. It builds the complete answer before a byte is sent, so cases that need delays or
    // pieces write to the socket themselves.
    return
        [respond](const http_request& request, int socket) { send_all(socket, respond(request)); };
}

// A server that answers every path with 200 and `body`.
http_server::handler always(std::string body) {
    // The body is copied into the handler, so callers may pass temporaries, and zero bytes inside
    // the std::string are kept.
    return answer_with([body](const http_request&) { return http_response(200, body); });
}

// A run that fails in directory mode: status 1, the streams exactly as given, no banner, and
// the terminal as it was.
void expect_directory_failure(player& p, const std::string& out, const std::string& err) {
    // The end of the run is checked first, since the comparison of stdout below is exact and has
    // to see the finished output.
    expect_failure_end(p, err, 20s);
    EXPECT_EQ(p.out, out);
    // Not covered by the comparison above: it also fails when the expected text handed in contains
    // the banner by mistake.
    EXPECT_EQ(p.out.find(banner_first_line), std::string::npos);
    // Needs a player started on a terminal. An empty difference means the run left the settings
    // equal to those of a fresh terminal, even though it failed halfway.
    EXPECT_EQ(settings_difference(fresh_terminal_settings(), p.terminal_settings()), "")
        << "terminal settings changed";
}

// Waits until the player is in key mode after a chosen station and quits it with "q".
void expect_orderly_quit(player& p) {
    // A lone "q" has no line feed, so a terminal still in line mode would not hand it to the
    // reader; hence the wait for raw mode. A failed ASSERT here leaves only this helper, and the
    // calling test goes on.
    ASSERT_TRUE(p.wait_raw_mode(20s)) << p.out << p.errors();
    quit_in_order(p, 20s);
}

// ---------------------------------------------------------------------------------------------
// config.txt

enum class config_kind { text, missing, symlink_loop, directory, endless };

// One player run with its own config.txt. The table uses three kinds of ending: the address was
// fetched and listed nothing, no line matched, or a line matched but its value could not be
// fetched.
struct config_case {
    std::string name;
    config_kind kind;
    // For `endless` this is the target of the link instead of file content, and it is used without
    // replacing "@".
    std::string text;           // with "@" for the server's base address
    // Also steers the test: when it is set, the list and prompt are expected and the end of input
    // is typed; when empty, stdout must stay empty.
    std::string requested_path; // empty: no request reaches the server
    std::string errors;         // with "@" as above
};

std::vector<config_case> config_cases() {
    const std::string listed_then_invalid = invalid_input; // "[]" lists nothing; no answer fits
    // The key counts only at the very start of a line, in lower case and with its colon; blanks
    // after it are skipped. The last matching line wins, even with an empty value, while a later
    // non-matching line leaves the earlier address in place. With CRLF line ends the carriage
    // return stays in the address, which makes it malformed, so the fetch fails before any request
    // is sent.
    std::vector<config_case> cases = {
        {"one space after the key", config_kind::text, "servidor_url: @/space\n", "/space",
         listed_then_invalid},
        {"a tab after the key", config_kind::text, "servidor_url:\t@/tab\n", "/tab",
         listed_then_invalid},
        {"nothing after the key", config_kind::text, "servidor_url:@/tight\n", "/tight",
         listed_then_invalid},
        {"spaces and tabs mixed after the key", config_kind::text, "servidor_url: \t \t@/mixed\n",
         "/mixed", listed_then_invalid},
        {"comments and other keys around it", config_kind::text,
         "# servidor_url: @/comment\nporta: 8080\nservidor_url: @/real\nurl: @/other\n", "/real",
         listed_then_invalid},
        {"key with a capital letter", config_kind::text, "Servidor_url: @/capital\n", "",
         no_server_url},
        {"key in upper case", config_kind::text, "SERVIDOR_URL: @/upper\n", "", no_server_url},
        {"a space before the key", config_kind::text, " servidor_url: @/indented\n", "",
         no_server_url},
        {"a tab before the key", config_kind::text, "\tservidor_url: @/indented\n", "",
         no_server_url},
        {"key without its colon", config_kind::text, "servidor_url @/nocolon\n", "", no_server_url},
        {"empty file", config_kind::text, "", "", no_server_url},
        {"two matching lines: the second wins", config_kind::text,
         "servidor_url: @/first\nservidor_url: @/second\n", "/second", listed_then_invalid},
        {"a matching line, then a non-matching one", config_kind::text,
         "servidor_url: @/kept\nServidor_url: @/ignored\n", "/kept", listed_then_invalid},
        {"CRLF line ends keep the carriage return", config_kind::text,
         "# lista\r\nservidor_url: @/crlf\r\n", "", bad_url + invalid_json},
        {"last line without a line feed", config_kind::text, "# x\nservidor_url: @/last", "/last",
         listed_then_invalid},
        {"an empty value counts as found", config_kind::text, "servidor_url:\n", "",
         bad_url + invalid_json},
        {"only blanks after the key", config_kind::text, "servidor_url: \t \n", "",
         bad_url + invalid_json},
        {"an empty value on the last line wins over an earlier address", config_kind::text,
         "servidor_url: @/first\nservidor_url:\n", "", bad_url + invalid_json},
        {"an address of another scheme", config_kind::text, "servidor_url: gopherx://a/b\n", "",
         json_fetch_failed("Unsupported protocol") + invalid_json},
        {"no config.txt", config_kind::missing, "", "",
         file_open_failed("config.txt") + no_server_url},
        {"config.txt that cannot be opened (symlink loop)", config_kind::symlink_loop, "", "",
         file_open_failed("config.txt") + no_server_url},
        {"config.txt that is a folder", config_kind::directory, "", "", no_server_url},
        // Read up to its bound, within a second: the device's path in `text`.
        {"config.txt a link to /dev/zero", config_kind::endless, "/dev/zero", "", no_server_url},
        {"config.txt a link to /dev/full", config_kind::endless, "/dev/full", "", no_server_url},
    };
    return cases;
}

TEST(directory_config, lines_of_config_txt_through_the_player) {
    // One server answers all cases, so its request log keeps growing; each case counts from the
    // size it noted before starting its player.
    http_server server(always("[]"));
    const std::string base = server.url("");
    for (const config_case& c : config_cases()) {
        SCOPED_TRACE(c.name);
        // A new folder per case, so no config.txt from the case before can be found.
        temp_dir work;
        switch (c.kind) {
        case config_kind::text:
            write_file(work.file("config.txt"), with_base(c.text, base));
            break;
        case config_kind::missing:
            // A usable address under a nearly right file name. If the player picked it up, a
            // request for "/wrong-name" would show in the log and the error text would differ.
            write_file(work.file("config"), "servidor_url: " + base + "/wrong-name\n");
            break;
        case config_kind::symlink_loop:
            // The link points to itself, so opening it fails with "too many levels of symbolic
            // links". Unlike a file without read permission, this fails for root too.
            ASSERT_EQ(symlink("config.txt", work.file("config.txt").c_str()), 0);
            break;
        case config_kind::directory:
            // Linux lets a folder be opened for reading and fails only the reads, which is why
            // this case expects no open-failure line, just the missing address.
            ASSERT_EQ(mkdir(work.file("config.txt").c_str(), 0755), 0);
            break;
        case config_kind::endless:
            // Reading these devices yields zero bytes without a line feed or an end of file, so
            // only a limit inside the player can end the reading.
            ASSERT_EQ(symlink(c.text.c_str(), work.file("config.txt").c_str()), 0);
            break;
        }
        // Taken before the player starts; a later snapshot could already include this run's
        // request.
        size_t seen_before = server.requests().size();
        player p(directory_mode(work, input_kind::terminal));
        if (c.kind == config_kind::endless) {
            // Checked ahead of the general 20 s limit below, which would let a slow but finite
            // read pass. EXPECT lets the remaining checks run as well.
            EXPECT_TRUE(p.wait_exit(1s)) << "still reading config.txt after 1 s";
        }
        if (!c.requested_path.empty()) {
            // Seeing the prompt first proves that the download was accepted and the question asked
            // before the input ends.
            ASSERT_TRUE(p.wait_stdout(choice_prompt(0), 20s)) << p.errors();
            p.send(end_of_input);
        }
        // Without a request nothing may reach stdout; with one, the served "[]" gives a header and
        // a prompt for zero stations.
        std::string out = c.requested_path.empty() ? "" : list_header(0) + choice_prompt(0);
        expect_directory_failure(p, out, with_base(c.errors, base));
        std::vector<http_request> seen = server.requests();
        // ASSERT rather than EXPECT: the `back()` below needs at least one entry. The count also
        // proves that an address overridden by a later line was not fetched as well.
        ASSERT_EQ(seen.size() - seen_before, c.requested_path.empty() ? 0u : 1u);
        if (!c.requested_path.empty()) {
            EXPECT_EQ(seen.back().path, c.requested_path);
        }
    }
}

// Lines are read in pieces of 511 bytes; each piece is examined as a line of its own.
TEST(directory_config, long_matching_lines_are_cut_at_511_bytes) {
    http_server server(always("[]"));
    // The key here includes the server's base address, so `substr(key.size())` of a matching line
    // starts at the "/" of its path. Its length depends on the number of digits in the port.
    const std::string key = "servidor_url: " + server.url("");
    // A matching line of `length` bytes before its line feed, its path padded with "p".
    auto matching_line = [&](size_t length) {
        std::string line = key + "/";
        // The padding makes up whatever the key leaves open. With a 36-byte key, `line` has 37
        // bytes, and length 510 adds 472 "p" and one "e". The closing "e" shows whether the last
        // byte arrived. `length` must exceed the size of `line`, or the unsigned subtraction
        // wraps.
        return line + std::string(length - line.size() - 1, 'p') + "e";
    };
    // No error text is stored because every case here ends the same way: an empty list, then the
    // end of input.
    struct long_case {
        std::string name, text, requested_path;
    };
    std::string line_600 = matching_line(600);
    std::string line_511 = matching_line(511);
    // A cut address keeps 511 - key.size() bytes of path: with a 36-byte key, 475 bytes, the "/"
    // and 474 "p", without the "e". In the last two cases exactly 511 bytes come before the key
    // ("#" and 510 spaces in the comment case), so the key opens the next piece and, being the
    // later match, replaces the earlier address.
    std::vector<long_case> cases = {
        {"510 bytes and the line feed: one piece", matching_line(510) + "\n",
         matching_line(510).substr(key.size())},
        {"511 bytes: the whole address, the line feed alone is ignored", line_511 + "\n",
         line_511.substr(key.size())},
        {"512 bytes: the last byte falls into the next piece", matching_line(512) + "\n",
         matching_line(512).substr(key.size(), 511 - key.size())},
        {"600 bytes: cut after byte 511, the rest ignored", line_600 + "\n",
         line_600.substr(key.size(), 511 - key.size())},
        {"the rest of a long line starting with the key is a line of its own",
         line_511 + key + "/tail\n", "/tail"},
        {"a long comment whose byte 512 starts the key counts as a matching line",
         key + "/earlier\n#" + std::string(510, ' ') + key + "/hidden\nx" + std::string(600, 'y') +
             "\n",
         "/hidden"},
    };
    for (const long_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir work;
        // Written as it is: these texts already hold the real address, since their byte counts
        // would change if "@" were replaced afterwards.
        write_file(work.file("config.txt"), c.text);
        size_t seen_before = server.requests().size();
        player p(directory_mode(work, input_kind::terminal));
        ASSERT_TRUE(p.wait_stdout(choice_prompt(0), 20s)) << p.errors();
        p.send(end_of_input);
        expect_directory_failure(p, list_header(0) + choice_prompt(0), invalid_input);
        std::vector<http_request> seen = server.requests();
        // One request per run, though some texts hold two matching pieces: the address is settled
        // before anything is fetched.
        ASSERT_EQ(seen.size(), seen_before + 1);
        EXPECT_EQ(seen.back().path, c.requested_path);
    }
}

// ---------------------------------------------------------------------------------------------
// The download

const std::string three_stations = R"([{"nome_radio":"Alfa","descricao":"Jazz","regiao":"Sul"},)"
                                   R"({"nome_radio":"Beta","descricao":"Rock","regiao":"Norte"},)"
                                   R"({"nome_radio":"Gama","descricao":"MPB","regiao":"Leste"}])";
// The complete stdout of a run that ends at the prompt, so it serves both as the text to wait for
// and as the exact final output.
const std::string three_lines = list_header(3) +
                                "[0] Alfa - Jazz (Sul)\n[1] Beta - Rock (Norte)\n" +
                                "[2] Gama - MPB (Leste)\n" + choice_prompt(3);

// A long list whose lines show whether its pieces were joined in order.
std::string numbered_stations(int count) {
    // The three values of a station grow at different rates (station 2 has "estação 2", "d14",
    // "r26"), so a lost, doubled or swapped piece changes some line. The accented letters take two
    // bytes each in UTF-8, so a piece can also end in the middle of a letter.
    std::string json = "[";
    for (int i = 0; i < count; i++) {
        json += (i ? "," : "");
        json += R"({"nome_radio":"estação )" + std::to_string(i) + R"(","descricao":"d)" +
                std::to_string(i * 7) + R"(","regiao":"r)" + std::to_string(i * 13) + R"("})";
    }
    return json + "]";
}

// The listing that numbered_stations(count) must produce, for example "[2] estação 2 - d14 (r26)".
// The factors 7 and 13 appear in both functions and have to change together.
std::string numbered_lines(int count) {
    std::string lines = list_header(count);
    for (int i = 0; i < count; i++) {
        lines += "[" + std::to_string(i) + "] estação " + std::to_string(i) + " - d" +
                 std::to_string(i * 7) + " (r" + std::to_string(i * 13) + ")\n";
    }
    return lines + choice_prompt(count);
}

// Only the header, closed by its blank line. Without a Content-Length the client learns the end of
// the body from the chunks, which the handlers send after it.
const std::string chunked_head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                 "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";

// The handler gets the raw socket, so a case can control how the bytes are split and timed, or
// answer nothing at all.
struct download_case {
    std::string name;
    http_server::handler serve;
    std::string out;    // empty: the run ends before the list
    std::string errors; // after the list, "Entrada inválida" is added for the end of input
};

std::vector<download_case> download_cases() {
    using namespace std::string_literals;
    // What counts is the body, not the status: a 404 with an array is listed, a 500 with HTML is
    // not. The body must begin with a complete array after optional white space, and text behind
    // it is ignored. A zero byte ends the text, so one inside the array leaves it unfinished.
    // Those bodies use "..."s literals, because a plain literal converted to std::string would
    // stop at the zero.
    return {
        {"200 with a JSON array", always(three_stations), three_lines, ""},
        {"404 whose body is a JSON array is listed",
         answer_with([](const http_request&) { return http_response(404, three_stations); }),
         three_lines, ""},
        {"500 with an HTML page", answer_with([](const http_request&) {
             return http_response(500, "<html>erro</html>", "text/html");
         }),
         "", invalid_json},
        {"a redirect to another path is followed", answer_with([](const http_request& request) {
             if (request.path == "/list") {
                 return http_response(302, "", "text/plain", "Location: /moved/here\r\n");
             }
             // The answer for other paths is a 404 whose body is not JSON, so a redirect followed
             // to the wrong place cannot end in a list.
             return request.path == "/moved/here" ? http_response(200, three_stations)
                                                  : http_response(404, "nada");
         }),
         three_lines, ""},
        {"two redirects in a row are followed", answer_with([](const http_request& request) {
             if (request.path == "/list") {
                 return http_response(301, "", "text/plain", "Location: /step\r\n");
             }
             if (request.path == "/step") {
                 // The second hop uses another status than the first (307 after 301), so both are
                 // covered by one run.
                 return http_response(307, "", "text/plain", "Location: /final\r\n");
             }
             return request.path == "/final" ? http_response(200, three_stations)
                                             : http_response(404, "nada");
         }),
         three_lines, ""},
        {"a chunked body in many small pieces is joined in order",
         [](const http_request&, int socket) {
             // Header and body go out separately and the body in small delayed chunks, which the
             // one-piece sending of answer_with could not do.
             send_all(socket, chunked_head);
             send_chunked(socket, numbered_stations(40), 5, 2ms, 8);
         },
         numbered_lines(40), ""},
        {"a chunked body in one-byte pieces",
         [](const http_request&, int socket) {
             send_all(socket, chunked_head);
             // The extreme split: every token of the JSON text longer than one byte is spread over
             // several chunks.
             send_chunked(socket, three_stations, 1, 1ms, 16);
         },
         three_lines, ""},
        {"a large body with Content-Length", always(numbered_stations(3000)), numbered_lines(3000),
         ""},
        {"white space before the value", always(" \n\t\r\n" + three_stations), three_lines, ""},
        {"a JSON value followed by other text", always(three_stations + " ]]] e mais {texto"),
         three_lines, ""},
        {"a JSON value followed by a second value", always(three_stations + "[{}]"), three_lines,
         ""},
        {"an empty body", always(""), "", invalid_json},
        {"a body of white space", always(" \n "), "", invalid_json},
        {"a zero byte after the value", always(three_stations + "\0[[[["s), three_lines, ""},
        {"a zero byte inside the value cuts it",
         always(R"([{"nome_radio":"Alfa"},)"s + "\0"s + R"({"nome_radio":"Beta"}])"), "",
         invalid_json},
        {"a zero byte first", always("\0"s + three_stations), "", invalid_json},
        {"an object", always(R"({"nome_radio":"Alfa","url":"x"})"), "", invalid_json},
        {"a bare string", always(R"("[]")"), "", invalid_json},
        {"a number", always("3"), "", invalid_json},
        {"null", always("null"), "", invalid_json},
        {"text that is not JSON", always("estações"), "", invalid_json},
        {"an unfinished array", always(R"([{"nome_radio":"Alfa"})"), "", invalid_json},
        {"the server closes without answering", [](const http_request&, int) {}, "",
         json_fetch_failed("Server returned nothing (no headers, no data)") + invalid_json},
    };
}

TEST(directory_download, bodies_statuses_and_transfers) {
    for (const download_case& c : download_cases()) {
        SCOPED_TRACE(c.name);
        // A server per case, as the handler differs; its log then belongs to this run alone. Being
        // declared before the player, it is still there when the player is destroyed.
        http_server server(c.serve);
        temp_dir work;
        write_station_config(work, server.url("/list"));
        player p(directory_mode(work, input_kind::terminal));
        if (!c.out.empty()) {
            // Waits for the whole listing including its prompt. The limit is longer than elsewhere
            // because one case prints 3000 stations.
            ASSERT_TRUE(p.wait_stdout(c.out, 30s)) << p.out << p.errors();
            p.send(end_of_input);
        }
        // A run that got as far as the list ends with invalid_input alone, caused by the typed end
        // of input; c.errors applies to the cases without a list.
        expect_directory_failure(p, c.out, c.out.empty() ? c.errors : invalid_input);
        // Covers every hop, so requests made after a redirect must also be GETs with the same
        // agent. How many requests there are is left to the tests below.
        for (const http_request& request : server.requests()) {
            EXPECT_EQ(request.method, "GET");
            EXPECT_EQ(request.header("User-Agent"), "libcurl-agent/1.0");
        }
    }
}

TEST(directory_download, one_get_with_the_user_agent) {
    http_server server(always(three_stations));
    temp_dir work;
    // The query part must arrive unchanged, so a player that trimmed or encoded the address at "?"
    // would be caught by the path check.
    write_station_config(work, server.url("/radios/lista.json?v=2"));
    player p(directory_mode(work, input_kind::terminal));
    ASSERT_TRUE(p.wait_stdout(three_lines, 20s)) << p.errors();
    p.send(end_of_input);
    expect_directory_failure(p, three_lines, invalid_input);
    std::vector<http_request> seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/radios/lista.json?v=2");
    EXPECT_EQ(seen[0].header("User-Agent"), "libcurl-agent/1.0");
    // Looks at the raw request line, which also fixes the protocol version; the parsed fields
    // above do not show it.
    EXPECT_TRUE(seen[0].head.starts_with("GET /radios/lista.json?v=2 HTTP/1.1\r\n"))
        << seen[0].head;
}

TEST(directory_download, redirect_to_another_server_is_followed) {
    // The target has to exist first: its port becomes part of the Location header that the other
    // server sends.
    http_server target(always(three_stations));
    std::string location = target.url("/elsewhere.json");
    http_server first(answer_with([location](const http_request&) {
        return http_response(302, "", "text/plain", "Location: " + location + "\r\n");
    }));
    temp_dir work;
    write_station_config(work, first.url("/list"));
    player p(directory_mode(work, input_kind::terminal));
    ASSERT_TRUE(p.wait_stdout(three_lines, 20s)) << p.errors();
    p.send(end_of_input);
    expect_directory_failure(p, three_lines, invalid_input);
    ASSERT_EQ(first.requests().size(), 1u);
    // Both logs must hold exactly one entry, which shows that the list was asked for once at each
    // server; it also guards the index below.
    ASSERT_EQ(target.requests().size(), 1u);
    EXPECT_EQ(target.requests()[0].path, "/elsewhere.json");
    EXPECT_EQ(target.requests()[0].header("User-Agent"), "libcurl-agent/1.0");
}

TEST(directory_download, connection_refused_gives_both_lines) {
    temp_dir work;
    write_file(work.file("config.txt"),
               "servidor_url: http://127.0.0.1:" + std::to_string(closed_port()) + "/list\n");
    player p(directory_mode(work, input_kind::terminal));
    // Two lines because the run goes on after the failed transfer and then refuses the missing
    // body as a list. No list is printed, so no answer is typed.
    expect_directory_failure(p, "", json_fetch_failed("Couldn't connect to server") + invalid_json);
}

// ---------------------------------------------------------------------------------------------
// The list and the choice

// A 3-second tone made once for the whole run, the stream that chosen stations play.
const std::string& tone_file() {
    // Static locals are set up on the first call only, which here comes from a request for
    // "/tom.mp3". The folder is declared before the path, so it exists when the tone is written,
    // and it stays until the program ends.
    static temp_dir media;
    static std::string path = [] {
        std::string file = media.file("tom.mp3");
        make_media("-f lavfi -i sine=frequency=660:sample_rate=44100:duration=3 -ac 2", file);
        return file;
    }();
    return path;
}

// Stations covering every placeholder; those with a playable "url" play the tone, which the
// station-list server serves too ("@" stands for its base address).
std::string placeholder_stations() {
    // The "@" survives the quoting and is replaced only when the server answers, since the port is
    // not known here.
    std::string tone = json_string("@/tom.mp3");
    // Stations 0 to 9 in a fixed order that placeholder_lines and the answers in the tests rely
    // on; a new one belongs at the end, with the counts raised. A member is used only if it is a
    // string under its exact lower-case name; of two members with the same name the first counts.
    return std::string("[") +
           R"({"nome_radio":"Rádio Um","descricao":"Notícias","regiao":"Sul","url":)" + tone +
           "}," + R"({"descricao":"Sem nome nem região","url":)" + tone + "}," +
           R"({"nome_radio":7,"descricao":null,"regiao":5,"url":3},)" + R"("só um texto",)" +
           R"({"nome_radio":"Primeira","nome_radio":"Segunda","descricao":"d1","descricao":"d2",)" +
           R"("regiao":"Norte","regiao":"Leste","url":)" + tone + R"(,"url":"/nao/existe"},)" +
           R"({"Nome_radio":"Maiúsculas","REGIAO":"x","URL":)" + tone + "}," +
           R"({"nome_radio":"Sem endereço","descricao":"lista sim","regiao":"Centro"},)" +
           R"([{"nome_radio":"dentro","url":)" + tone + "}]," +
           R"({"nome_radio":"","descricao":"","regiao":"","url":)" + tone + "}," +
           R"({"nome_radio":"Nulo","url":null,"outro":{"url":)" + tone + "}}]";
}

// The region is printed inside parentheses and its placeholder brings its own, hence "((sem
// região))". Station 8 has empty strings, which are printed as they are, while missing members and
// those of another type get a placeholder.
const std::string placeholder_lines = list_header(10) +
                                      "[0] Rádio Um - Notícias (Sul)\n"
                                      "[1] (sem nome) - Sem nome nem região ((sem região))\n"
                                      "[2] (sem nome) - (sem descrição) ((sem região))\n"
                                      "[3] (sem nome) - (sem descrição) ((sem região))\n"
                                      "[4] Primeira - d1 (Norte)\n"
                                      "[5] (sem nome) - (sem descrição) ((sem região))\n"
                                      "[6] Sem endereço - lista sim (Centro)\n"
                                      "[7] (sem nome) - (sem descrição) ((sem região))\n"
                                      "[8]  -  ()\n"
                                      "[9] Nulo - (sem descrição) ((sem região))\n" +
                                      choice_prompt(10);

// Serves the tone at "/tom.mp3" and `document` ("@" replaced by the server's base address) at
// every other path, and writes the config.txt that names "/list".
struct station_list_site {
    // The handler keeps `this`, so an object must stay where it was built; it must not be copied
    // or moved while its server runs.
    explicit station_list_site(std::string station_document)
        : document(std::move(station_document)),
          server(answer_with([this](const http_request& request) {
              if (request.path == "/tom.mp3") {
                  return http_response(200, read_file(tone_file()), "audio/mpeg");
              }
              // The base is filled in for each request, because the server's port exists only once
              // `server` has been constructed, after `document`.
              return http_response(200, with_base(document, server.url("")));
          })) {
        write_file(work.file("config.txt"),
                   "# estações\nservidor_url: " + server.url("/list") + "\n");
    }
    // The order of these members matters: `document` is built before the server that reads it and
    // destroyed after it.
    std::string document;
    http_server server;
    temp_dir work;
};

TEST(directory_choice, answers_that_choose_nothing) {
    // The site is shared, but each answer gets its own player, which downloads and prints the list
    // afresh.
    station_list_site site(placeholder_stations());
    // Two kinds of refusal: invalid_input when the answer is no index from 0 to 9, and
    // invalid_json when the index is fine but that station has no "url" string of its own.
    struct answer_case {
        std::string answer, errors;
    } cases[] = {
        {"10\n", invalid_input}, // the count itself
        {"-1\n", invalid_input},
        {"abc\n", invalid_input},
        {"x1\n", invalid_input},
        {".5\n", invalid_input},
        {"+\n", invalid_input},
        {"- 1\n", invalid_input},
        {end_of_input, invalid_input},
        {"\n \t\n" + end_of_input, invalid_input}, // blank lines, then the end of input
        {"2147483647\n", invalid_input},
        {"2147483648\n", invalid_input}, // past 32 bits
        {"4294967296\n", invalid_input}, // 2^32: 0 if it wrapped
        {"4294967297\n", invalid_input}, // 1 if it wrapped
        {"99999999999999999999\n", invalid_input},
        {"-2147483648\n", invalid_input},
        {"-4294967296\n", invalid_input},
        {"2\n", invalid_json}, // "url" is a number
        {"3\n", invalid_json}, // not an object
        {"5\n", invalid_json}, // "URL" is another name
        {"6\n", invalid_json}, // no "url" at all, though listed
        {"7\n", invalid_json}, // an array holding a station
        {"9\n", invalid_json}, // "url" is null; a nested one does not count
    };
    for (const answer_case& c : cases) {
        SCOPED_TRACE("answer \"" + c.answer + "\"");
        player p(directory_mode(site.work, input_kind::terminal));
        // The answer is sent only after the complete list and prompt, so the exact comparison of
        // stdout afterwards does not depend on timing.
        ASSERT_TRUE(p.wait_stdout(placeholder_lines, 20s)) << p.out << p.errors();
        p.send(c.answer);
        expect_directory_failure(p, placeholder_lines, c.errors);
    }
}

TEST(directory_choice, answers_that_choose_a_station_and_play_it) {
    station_list_site site(placeholder_stations());
    // Leading white space, line feeds included, is skipped, a sign is accepted, and reading stops
    // at the first byte that is not a digit: "1.9" gives 1, "0004xyz" gives 4 and "-0" gives 0.
    // Each case is checked by the station name that is shown.
    struct answer_case {
        std::string answer, name;
    } cases[] = {
        {"0\n", "Rádio Um"},
        {"+1\n", "(sem nome)"},
        {"-0\n", "Rádio Um"},
        {"\n\n \t 4\n", "Primeira"}, // the first "url" of two is played
        {"0004xyz\n", "Primeira"},
        {"1.9\n", "(sem nome)"},
        {"8\n", ""}, // empty strings are present members
    };
    for (const answer_case& c : cases) {
        SCOPED_TRACE("answer \"" + c.answer + "\"");
        player p(directory_mode(site.work, input_kind::terminal));
        ASSERT_TRUE(p.wait_stdout(placeholder_lines, 20s)) << p.out << p.errors();
        p.send(c.answer);
        // The banner must follow the station's line directly, so anything printed between them
        // fails the test.
        std::string expected = placeholder_lines + now_playing(c.name) + banner_first_line;
        ASSERT_TRUE(p.wait_stdout(expected, 20s)) << p.out << p.errors();
        // The wait above accepts the text anywhere in the output; this pins it to the very
        // beginning.
        EXPECT_TRUE(p.out.starts_with(expected)) << p.out;
        expect_orderly_quit(p);
    }
}

TEST(directory_choice, empty_list_accepts_no_answer) {
    station_list_site site("[]");
    // With no stations there is no valid index, so even "0" must be refused.
    const std::string lines = list_header(0) + choice_prompt(0);
    // The braced list needs one element type. The other entries are string literals, so the
    // constant is passed as a C string too.
    for (std::string answer : {"0\n", "-1\n", "1\n", "abc\n", end_of_input.c_str()}) {
        SCOPED_TRACE("answer \"" + answer + "\"");
        player p(directory_mode(site.work, input_kind::terminal));
        ASSERT_TRUE(p.wait_stdout(lines, 20s)) << p.out << p.errors();
        p.send(answer);
        expect_directory_failure(p, lines, invalid_input);
    }
}

TEST(directory_choice, end_of_input_on_a_pipe_or_a_closed_input) {
    station_list_site site(placeholder_stations());
    // On the pipe the input opens but ends without a byte; in the other case there is no
    // descriptor 0 to read from. Both must still print the list and the prompt before failing.
    for (input_kind input : {input_kind::pipe, input_kind::closed}) {
        SCOPED_TRACE(input == input_kind::pipe ? "pipe closed" : "descriptor 0 closed");
        player p(directory_mode(site.work, input));
        if (input == input_kind::pipe) {
            p.close_input();
        }
        // The shared failure helper is not used, because it compares terminal settings and these
        // runs have no terminal as input.
        expect_failure_end(p, invalid_input, 20s);
        EXPECT_EQ(p.out, placeholder_lines);
    }
}

// Station texts that try to drive the terminal: a window title set with ESC and BEL, the
// screen cleared, a carriage return, DEL, a C1 control in UTF-8 and a raw CSI byte (0x9B),
// raw in the JSON text and as its escapes. Each reaches the screen as "?".
const std::string hostile_name = "Ra\x1b]0;dono\x07"
                                 "dio\rX\x7fY\xc2\x9b"
                                 "2JZ\x9b"
                                 "1;1H";
// One "?" per control character, not per byte: the two bytes C2 9B give a single "?", and so does
// the lone 9B. The printable rest of each sequence, such as "]0;dono", stays visible.
const std::string hostile_name_shown = "Ra?]0;dono?dio?X?Y?2JZ?1;1H";

// The first station holds control bytes both raw and as JSON escapes, so replacing them before the
// JSON is decoded would not be enough. The last one has Latin-1 text that is not valid UTF-8; its
// bytes from A0 upwards must pass unchanged. Literals are split after some \x escapes because a
// following letter such as "d" would be read as another hex digit.
std::string hostile_stations() {
    std::string tone = json_string("@/tom.mp3");
    return "[{\"nome_radio\":\"" + hostile_name + "\",\"descricao\":\"" +
           R"(\u001b[2J\u0007 \r\u007f\u0085)" + "\x9b" + "0m\",\"regiao\":\"" + "\x1b[1;1H\r\x9b" +
           "K\xc2\x80\x7fL\",\"url\":" + tone + "}," +
           R"({"nome_radio":"Rádio São João","descricao":"Forró","regiao":"Nordeste","url":)" +
           tone + "}," +
           "{\"nome_radio\":\"R\xe1"
           "dio Cora\xe7\xe3o\",\"descricao\":\"M\xfa"
           "sica\"," +
           "\"regiao\":\"S\xe3o Paulo \xa0\xbf\xc0\xff\",\"url\":" + tone + "}]";
}

// In station 0's description, the four "?" before "0m" stand for the carriage return, DEL, U+0085
// and the raw 9B. The accented UTF-8 and Latin-1 texts below show that the replacement leaves
// other bytes above 7F alone.
const std::string hostile_lines = list_header(3) + "[0] " + hostile_name_shown +
                                  " - ?[2J? ????0m (?[1;1H??K??L)\n" +
                                  "[1] Rádio São João - Forró (Nordeste)\n" +
                                  "[2] R\xe1"
                                  "dio Cora\xe7\xe3o - M\xfa"
                                  "sica (S\xe3o Paulo \xa0\xbf\xc0\xff)\n" +
                                  choice_prompt(3);

TEST(directory_flow, station_texts_reach_the_screen_without_control_characters) {
    station_list_site site(hostile_stations());
    struct answer_case {
        std::string answer, name;
    } cases[] = {
        {"0\n", hostile_name_shown},
        {"1\n", "Rádio São João"},
        {"2\n", "R\xe1"
                "dio Cora\xe7\xe3o"},
    };
    for (const answer_case& c : cases) {
        SCOPED_TRACE("answer " + c.answer);
        player p(directory_mode(site.work, input_kind::terminal));
        ASSERT_TRUE(p.wait_stdout(hostile_lines, 20s)) << p.out << p.errors();
        p.send(c.answer);
        std::string expected = hostile_lines + now_playing(c.name) + banner_first_line;
        ASSERT_TRUE(p.wait_stdout(expected, 20s)) << p.out << p.errors();
        EXPECT_TRUE(p.out.starts_with(expected)) << p.out;
        // Up to the banner, the list's own line feeds are the only control bytes.
        std::string listed = p.out.substr(0, expected.size() - banner_first_line.size());
        // The search is by bytes, so a station text added here must not contain a letter whose
        // UTF-8 form includes 9B, such as "Û" (C3 9B); it would be taken for a planted control.
        for (std::string planted :
             {"\x1b", "\x07", "\r", "\x7f", "\xc2\x9b", "\xc2\x85", "\xc2\x80", "\x9b"}) {
            EXPECT_EQ(listed.find(planted), std::string::npos) << "a planted control was printed";
        }
        expect_orderly_quit(p);
    }
}

// The whole road: list, number typed on the terminal, the station's stream fetched from the
// server and heard, then "q".
TEST(directory_flow, list_choice_tone_and_quit_through_the_terminal) {
    temp_dir media;
    make_media("-f lavfi -i sine=frequency=660:sample_rate=48000:duration=3 -ac 1",
               media.file("tom.mp3"));
    const std::string tone_bytes = read_file(media.file("tom.mp3"));
    // The list must contain the server's own port, which is known only after construction. The
    // handler therefore refers to this variable, and it is set before the player starts. It is
    // declared before the server so that it outlives the handler.
    int port = 0;
    http_server server(answer_with([&](const http_request& request) {
        if (request.path == "/lista.json") {
            std::string base = "http://127.0.0.1:" + std::to_string(port);
            return http_response(
                200,
                R"([{"nome_radio":"Silêncio","descricao":"nada","regiao":"Lugar nenhum",)"
                R"("url":")" +
                    base +
                    R"(/nao-existe.mp3"},)"
                    R"({"nome_radio":"Tom de teste","descricao":"660 Hz","regiao":"Laboratório",)"
                    R"("url":")" +
                    base + R"(/tom.mp3"}])");
        }
        if (request.path == "/tom.mp3") {
            return http_response(200, tone_bytes, "audio/mpeg");
        }
        return http_response(404, "");
    }));
    port = server.port;
    temp_dir work;
    write_station_config(work, server.url("/lista.json"));
    const std::string lines = list_header(2) + "[0] Silêncio - nada (Lugar nenhum)\n" +
                              "[1] Tom de teste - 660 Hz (Laboratório)\n" + choice_prompt(2);

    player p(directory_mode(work, input_kind::terminal));
    // The prompt is out while the answer is awaited, and nothing follows it yet.
    ASSERT_TRUE(p.wait_stdout(lines, 20s)) << p.out << p.errors();
    // Gives unwanted output time to appear; comparing at once could miss text printed just after
    // the prompt.
    p.pump(200ms);
    EXPECT_EQ(p.out, lines);
    p.send("1\n");
    ASSERT_TRUE(p.wait_stdout(now_playing("Tom de teste") + banner_first_line, 20s)) << p.errors();
    EXPECT_TRUE(p.out.starts_with(lines + now_playing("Tom de teste") + banner_first_line));
    ASSERT_TRUE(p.wait_raw_mode(20s));

    // Wait for the tone to be heard for a while, wherever it starts.
    std::vector<int16_t> audio;
    size_t start = std::string::npos;
    // At most 600 rounds of 50 ms, about 30 s of waiting. The loop can also end without enough
    // sound, so both conditions are asserted again below.
    for (int tries = 0; tries < 600; tries++) {
        audio = p.samples();
        start = first_sound(audio);
        // The measured window is 22050 frames long and begins 4410 frames after the first sound,
        // clear of the onset: with `start` 1000, 27460 frames are needed. npos must be ruled out
        // first, because adding to it wraps to a small number that the size test could accept.
        if (start != std::string::npos && frame_count(audio) >= start + 4410 + 22050) {
            break;
        }
        p.pump(50ms);
    }
    ASSERT_NE(start, std::string::npos) << "no sound";
    ASSERT_GE(frame_count(audio), start + 4410 + 22050) << "too little sound";
    // The source has one channel, yet both output channels must carry the tone.
    for (int channel : {0, 1}) {
        EXPECT_NEAR(frequency(audio, channel, start + 4410, 22050), 660.0, 3.0);
        // The frequency alone could also come from a very faint signal; the peak shows that the
        // tone is really loud.
        EXPECT_GT(peak(audio, channel, start + 4410, 22050), 2000);
    }

    quit_in_order(p, 20s);
    std::vector<http_request> seen = server.requests();
    // A lower bound, since the stream may be requested more than once. The loop below demands that
    // everything after the list is the chosen station, so a request for station 0's address would
    // fail.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/lista.json");
    EXPECT_EQ(seen[0].header("User-Agent"), "libcurl-agent/1.0");
    for (size_t i = 1; i < seen.size(); i++) {
        EXPECT_EQ(seen[i].path, "/tom.mp3");
    }
}

// What the buffered read of the number took in with it never reaches the keys: a "q" typed
// after the number on the same line does not quit, while a key typed later still acts.
TEST(directory_flow, text_after_the_number_never_reaches_the_keys) {
    station_list_site site(placeholder_stations());
    for (input_kind input : {input_kind::terminal, input_kind::pipe}) {
        SCOPED_TRACE(input == input_kind::terminal ? "terminal" : "pipe");
        player p(directory_mode(site.work, input));
        ASSERT_TRUE(p.wait_stdout(placeholder_lines, 20s)) << p.out << p.errors();
        // The whole line arrives at once, so " q Q" can be sitting in the input buffer when the
        // number has been taken from it.
        p.send("0 q Q\n");
        ASSERT_TRUE(p.wait_stdout(now_playing("Rádio Um") + banner_first_line, 20s)) << p.errors();
        ASSERT_TRUE(p.wait_stdout("[Q] Sair\n\n", 20s));
        // A pipe has no terminal mode to wait for; there, the key help printed just before is the
        // signal to go on.
        if (input == input_kind::terminal) {
            ASSERT_TRUE(p.wait_raw_mode(20s));
        }
        // Keys are read in order: once "+" has been handled, anything left before it has been
        // read too.
        p.send("+");
        // The changed value proves that "+" was handled. Had a "q" from the answer's line come
        // before it, the player would have been closing by now.
        ASSERT_TRUE(p.wait_stdout("] 1.1  ", 20s)) << p.out << p.errors();
        EXPECT_TRUE(p.running()) << "a key from the answer's line reached the player";
        EXPECT_EQ(p.out.find(texts::closing), std::string::npos);
        quit_in_order(p, 20s);
    }
}

// ---------------------------------------------------------------------------------------------
// The switch

TEST(directory_switch, only_the_exact_first_argument_dash_a) {
    station_list_site site(placeholder_stations());
    // The argument must equal "-a" exactly, with no other case, blank or extra character, and be
    // the first one; arguments behind it change nothing.
    struct switch_case {
        std::vector<std::string> args;
        bool directory_mode;
    } cases[] = {
        {{"-A"}, false},  {{"-a2"}, false},          {{"--a"}, false},
        {{"-a "}, false}, {{" -a"}, false},          {{"a"}, false},
        {{"-aa"}, false}, {{"-a", "ignored"}, true}, {{"-a", "-A"}, true},
    };
    for (const switch_case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) {
            // The brackets make blanks visible in a failure message: "[-a ]" differs from "[-a]".
            shown += "[" + a + "]";
        }
        SCOPED_TRACE(shown);
        size_t seen_before = site.server.requests().size();
        run_options options = directory_mode(site.work, input_kind::terminal);
        // Only the arguments are replaced. The folder with its working config.txt stays in use, so
        // a variant wrongly taken for the switch would produce a request.
        options.args = c.args;
        player p(options);
        if (c.directory_mode) {
            ASSERT_TRUE(p.wait_stdout(placeholder_lines, 20s)) << p.out << p.errors();
            p.send(end_of_input);
            expect_directory_failure(p, placeholder_lines, invalid_input);
            EXPECT_EQ(site.server.requests().size(), seen_before + 1);
        } else {
            // Tried as a stream address: banner, then the opening failure.
            expect_failure_end(p, open_failed, 20s);
            EXPECT_TRUE(p.out.starts_with(banner_first_line)) << p.out;
            EXPECT_EQ(site.server.requests().size(), seen_before);
            EXPECT_EQ(settings_difference(fresh_terminal_settings(), p.terminal_settings()), "");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The shipped examples

// The examples folder of the source tree that this file belongs to.
std::string examples_folder() {
    // Takes the path the compiler was given, so "/src/app/tests/e2e/directory_test.cpp" leads to
    // "/src/app/examples". The last match is used in case a parent folder has the same names. The
    // path must contain "/tests/e2e/" with its leading slash, and the source tree must be present
    // when the test runs.
    std::string source = __FILE__;
    return source.substr(0, source.rfind("/tests/e2e/")) + "/examples";
}

TEST(directory_examples, shipped_config_and_list_work_together) {
    std::string list = read_file(examples_folder() + "/stations.json");
    std::string config = read_file(examples_folder() + "/config.txt");
    ASSERT_FALSE(list.empty());
    // Must match the shipped config.txt to the letter. Further down, the first occurrence of this
    // address is turned into "@", so it has to be the one on the key's line, and the file must
    // hold no other "@".
    const std::string shipped_base = "http://127.0.0.1:8080";
    ASSERT_NE(config.find("\nservidor_url: " + shipped_base + "/stations.json\n"),
              std::string::npos)
        << config;
    http_server server(answer_with([list](const http_request& request) {
        return request.path == "/stations.json" ? http_response(200, list) : http_response(404, "");
    }));
    temp_dir work;
    // The same file, pointed at this test's server instead of port 8080.
    write_file(work.file("config.txt"),
               with_base(config.replace(config.find(shipped_base), shipped_base.size(), "@"),
                         server.url("")));
    player p(directory_mode(work, input_kind::terminal));
    // Waits just for the end of the prompt: the shipped texts are not repeated here, so the full
    // output is not known in advance.
    ASSERT_TRUE(p.wait_stdout("]: ", 20s)) << p.out << p.errors();
    p.send(end_of_input);
    expect_failure_end(p, invalid_input, 20s);
    // Three is the number of stations in the shipped list; adding one there means changing this
    // line and the next.
    EXPECT_TRUE(p.out.starts_with(list_header(3))) << p.out;
    EXPECT_TRUE(p.out.ends_with(choice_prompt(3))) << p.out;
    // Every shipped station has all its members: no placeholder shows.
    EXPECT_EQ(p.out.find("(sem "), std::string::npos) << p.out;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/stations.json");
}

} // namespace
