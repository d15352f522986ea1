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

namespace {

const std::string no_server_line = "Sem servidor_url no config.txt\n";
const std::string invalid_json = "JSON inválido\n";
const std::string invalid_input = "Entrada inválida\n";
const std::string bad_url = "Erro ao buscar JSON: URL using bad/illegal format or missing URL\n";
const std::string banner_first_line = "====================================\n";
const std::string closing_text = "\nPlayer encerrado.\n";
// Typed at the start of a line in canonical mode: the read sees the end of input.
const std::string end_of_input = "\x04";

std::string list_header(int count) {
    return "=== Lista de rádios (" + std::to_string(count) + ") ===\n";
}

std::string prompt(int count) {
    return "\nEscolha o número da rádio [0-" + std::to_string(count - 1) + "]: ";
}

// Replaces every "@" in `text` with `base` (the server's "http://127.0.0.1:PORT").
std::string with_base(std::string text, const std::string& base) {
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
        text.replace(at, 1, base);
        at += base.size();
    }
    return text;
}

// A server whose every answer is `respond(request)`, sent whole.
http_server::handler answer_with(std::function<std::string(const http_request&)> respond) {
    return
        [respond](const http_request& request, int socket) { send_all(socket, respond(request)); };
}

// A server that answers every path with 200 and `body`.
http_server::handler always(std::string body) {
    return answer_with([body](const http_request&) { return http_response(200, body); });
}

// The settings a fresh pseudo-terminal starts with, which the player's terminal has before
// it runs; a run that fails in directory mode must leave them so.
termios fresh_terminal_settings() {
    int master = -1, slave = -1;
    termios settings{};
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
        tcgetattr(slave, &settings);
        close(master);
        close(slave);
    }
    return settings;
}

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// "-a" run in the folder `work`, standard input on a pseudo-terminal unless told otherwise.
run_options directory_options(const temp_dir& work, input_kind input = input_kind::terminal) {
    run_options options;
    options.args = {"-a"};
    options.cwd = work.path;
    options.input = input;
    return options;
}

// A run that fails in directory mode: status 1, the streams exactly as given, no banner, and
// the terminal as it was.
void expect_directory_failure(player& p, const std::string& out, const std::string& err) {
    EXPECT_EQ(p.wait_code(20s), 1);
    EXPECT_EQ(p.out, out);
    EXPECT_EQ(p.errors(), err);
    EXPECT_EQ(p.out.find(banner_first_line), std::string::npos);
    EXPECT_TRUE(same_settings(p.terminal_settings(), fresh_terminal_settings()))
        << "terminal settings changed";
}

// ---------------------------------------------------------------------------------------------
// config.txt

enum class config_kind { text, missing, symlink_loop, directory };

struct config_case {
    std::string name;
    config_kind kind;
    std::string text;           // with "@" for the server's base address
    std::string requested_path; // empty: no request reaches the server
    std::string errors;         // with "@" as above
};

std::vector<config_case> config_cases() {
    const std::string listed_then_invalid = invalid_input; // "[]" lists nothing; no answer fits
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
         no_server_line},
        {"key in upper case", config_kind::text, "SERVIDOR_URL: @/upper\n", "", no_server_line},
        {"a space before the key", config_kind::text, " servidor_url: @/indented\n", "",
         no_server_line},
        {"a tab before the key", config_kind::text, "\tservidor_url: @/indented\n", "",
         no_server_line},
        {"key without its colon", config_kind::text, "servidor_url @/nocolon\n", "",
         no_server_line},
        {"empty file", config_kind::text, "", "", no_server_line},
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
         "Erro ao buscar JSON: Unsupported protocol\n" + invalid_json},
        {"no config.txt", config_kind::missing, "", "",
         "Erro ao abrir arquivo config.txt\n" + no_server_line},
        {"config.txt that cannot be opened (symlink loop)", config_kind::symlink_loop, "", "",
         "Erro ao abrir arquivo config.txt\n" + no_server_line},
        {"config.txt that is a folder", config_kind::directory, "", "", no_server_line},
    };
    return cases;
}

TEST(directory_config, lines_of_config_txt_through_the_player) {
    http_server server(always("[]"));
    const std::string base = server.url("");
    for (const config_case& c : config_cases()) {
        SCOPED_TRACE(c.name);
        temp_dir work;
        switch (c.kind) {
        case config_kind::text:
            write_file(work.file("config.txt"), with_base(c.text, base));
            break;
        case config_kind::missing:
            write_file(work.file("config"), "servidor_url: " + base + "/wrong-name\n");
            break;
        case config_kind::symlink_loop:
            ASSERT_EQ(symlink("config.txt", work.file("config.txt").c_str()), 0);
            break;
        case config_kind::directory:
            ASSERT_EQ(mkdir(work.file("config.txt").c_str(), 0755), 0);
            break;
        }
        size_t seen_before = server.requests().size();
        player p(directory_options(work));
        if (!c.requested_path.empty()) {
            ASSERT_TRUE(p.wait_stdout(prompt(0), 20s)) << p.errors();
            p.send(end_of_input);
        }
        std::string out = c.requested_path.empty() ? "" : list_header(0) + prompt(0);
        expect_directory_failure(p, out, with_base(c.errors, base));
        std::vector<http_request> seen = server.requests();
        ASSERT_EQ(seen.size() - seen_before, c.requested_path.empty() ? 0u : 1u);
        if (!c.requested_path.empty()) {
            EXPECT_EQ(seen.back().path, c.requested_path);
        }
    }
}

// Lines are read in pieces of 511 bytes; each piece is examined as a line of its own.
TEST(directory_config, long_matching_lines_are_cut_at_511_bytes) {
    http_server server(always("[]"));
    const std::string key = "servidor_url: " + server.url("");
    // A matching line of `length` bytes before its line feed, its path padded with "p".
    auto matching_line = [&](size_t length) {
        std::string line = key + "/";
        return line + std::string(length - line.size() - 1, 'p') + "e";
    };
    struct long_case {
        std::string name, text, requested_path;
    };
    std::string line_600 = matching_line(600);
    std::string line_511 = matching_line(511);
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
        write_file(work.file("config.txt"), c.text);
        size_t seen_before = server.requests().size();
        player p(directory_options(work));
        ASSERT_TRUE(p.wait_stdout(prompt(0), 20s)) << p.errors();
        p.send(end_of_input);
        expect_directory_failure(p, list_header(0) + prompt(0), invalid_input);
        std::vector<http_request> seen = server.requests();
        ASSERT_EQ(seen.size(), seen_before + 1);
        EXPECT_EQ(seen.back().path, c.requested_path);
    }
}

// ---------------------------------------------------------------------------------------------
// The download

const std::string three_stations = R"([{"nome_radio":"Alfa","descricao":"Jazz","regiao":"Sul"},)"
                                   R"({"nome_radio":"Beta","descricao":"Rock","regiao":"Norte"},)"
                                   R"({"nome_radio":"Gama","descricao":"MPB","regiao":"Leste"}])";
const std::string three_lines = list_header(3) +
                                "[0] Alfa - Jazz (Sul)\n[1] Beta - Rock (Norte)\n" +
                                "[2] Gama - MPB (Leste)\n" + prompt(3);

// A long list whose lines show whether its pieces were joined in order.
std::string numbered_stations(int count) {
    std::string json = "[";
    for (int i = 0; i < count; i++) {
        json += (i ? "," : "");
        json += R"({"nome_radio":"estação )" + std::to_string(i) + R"(","descricao":"d)" +
                std::to_string(i * 7) + R"(","regiao":"r)" + std::to_string(i * 13) + R"("})";
    }
    return json + "]";
}

std::string numbered_lines(int count) {
    std::string lines = list_header(count);
    for (int i = 0; i < count; i++) {
        lines += "[" + std::to_string(i) + "] estação " + std::to_string(i) + " - d" +
                 std::to_string(i * 7) + " (r" + std::to_string(i * 13) + ")\n";
    }
    return lines + prompt(count);
}

const std::string chunked_head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                 "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";

struct download_case {
    std::string name;
    http_server::handler serve;
    std::string out;    // empty: the run ends before the list
    std::string errors; // after the list, "Entrada inválida" is added for the end of input
};

std::vector<download_case> download_cases() {
    using namespace std::string_literals;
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
             return request.path == "/moved/here" ? http_response(200, three_stations)
                                                  : http_response(404, "nada");
         }),
         three_lines, ""},
        {"two redirects in a row are followed", answer_with([](const http_request& request) {
             if (request.path == "/list") {
                 return http_response(301, "", "text/plain", "Location: /step\r\n");
             }
             if (request.path == "/step") {
                 return http_response(307, "", "text/plain", "Location: /final\r\n");
             }
             return request.path == "/final" ? http_response(200, three_stations)
                                             : http_response(404, "nada");
         }),
         three_lines, ""},
        {"a chunked body in many small pieces is joined in order",
         [](const http_request&, int socket) {
             send_all(socket, chunked_head);
             send_chunked(socket, numbered_stations(40), 5, 2ms, 8);
         },
         numbered_lines(40), ""},
        {"a chunked body in one-byte pieces",
         [](const http_request&, int socket) {
             send_all(socket, chunked_head);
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
         "Erro ao buscar JSON: Server returned nothing (no headers, no data)\n" + invalid_json},
    };
}

TEST(directory_download, bodies_statuses_and_transfers) {
    for (const download_case& c : download_cases()) {
        SCOPED_TRACE(c.name);
        http_server server(c.serve);
        temp_dir work;
        write_file(work.file("config.txt"), "servidor_url: " + server.url("/list") + "\n");
        player p(directory_options(work));
        if (!c.out.empty()) {
            ASSERT_TRUE(p.wait_stdout(c.out, 30s)) << p.out << p.errors();
            p.send(end_of_input);
        }
        expect_directory_failure(p, c.out, c.out.empty() ? c.errors : invalid_input);
        for (const http_request& request : server.requests()) {
            EXPECT_EQ(request.method, "GET");
            EXPECT_EQ(request.header("User-Agent"), "libcurl-agent/1.0");
        }
    }
}

TEST(directory_download, one_get_with_the_user_agent) {
    http_server server(always(three_stations));
    temp_dir work;
    write_file(work.file("config.txt"),
               "servidor_url: " + server.url("/radios/lista.json?v=2") + "\n");
    player p(directory_options(work));
    ASSERT_TRUE(p.wait_stdout(three_lines, 20s)) << p.errors();
    p.send(end_of_input);
    expect_directory_failure(p, three_lines, invalid_input);
    std::vector<http_request> seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/radios/lista.json?v=2");
    EXPECT_EQ(seen[0].header("User-Agent"), "libcurl-agent/1.0");
    EXPECT_TRUE(seen[0].head.starts_with("GET /radios/lista.json?v=2 HTTP/1.1\r\n"))
        << seen[0].head;
}

TEST(directory_download, redirect_to_another_server_is_followed) {
    http_server target(always(three_stations));
    std::string location = target.url("/elsewhere.json");
    http_server first(answer_with([location](const http_request&) {
        return http_response(302, "", "text/plain", "Location: " + location + "\r\n");
    }));
    temp_dir work;
    write_file(work.file("config.txt"), "servidor_url: " + first.url("/list") + "\n");
    player p(directory_options(work));
    ASSERT_TRUE(p.wait_stdout(three_lines, 20s)) << p.errors();
    p.send(end_of_input);
    expect_directory_failure(p, three_lines, invalid_input);
    ASSERT_EQ(first.requests().size(), 1u);
    ASSERT_EQ(target.requests().size(), 1u);
    EXPECT_EQ(target.requests()[0].path, "/elsewhere.json");
    EXPECT_EQ(target.requests()[0].header("User-Agent"), "libcurl-agent/1.0");
}

TEST(directory_download, connection_refused_gives_both_lines) {
    temp_dir work;
    write_file(work.file("config.txt"),
               "servidor_url: http://127.0.0.1:" + std::to_string(closed_port()) + "/list\n");
    player p(directory_options(work));
    expect_directory_failure(p, "",
                             "Erro ao buscar JSON: Couldn't connect to server\n" + invalid_json);
}

} // namespace
