// Station-list servers past the list's bounds: a body without an end, bodies of exactly the
// bound and one byte more in every framing, a declared length over it, and lists of the
// smallest values, each with the lines the player prints and its peak memory; and servers that
// stall, loop or send the player to another protocol, each left within 25 s. Bodies of 64 MiB
// take the sanitizers' allocator, which copies on every growth of the body, minutes each, and a
// stalled server is left only after its 10 s: the program is left to the plain build.
#include "harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace e2e;
using namespace e2e::texts;

namespace {

using clock_type = std::chrono::steady_clock;

// The station list's bound, as the player states it: 64 MiB.
constexpr uint64_t list_bound = uint64_t{64} << 20;
// What a player without the bound would take from a server that never ends its body: enough
// to show, few enough that such a player fails the test rather than the machine.
constexpr uint64_t endless_cap = uint64_t{512} << 20;
const std::string cut_off = json_fetch_failed("Failed writing received data to disk/application");
const std::string too_large = json_fetch_failed("Maximum file size exceeded");

enum class framing { declared_length, chunked, until_close };

const char* framing_name(framing f) {
    return f == framing::declared_length ? "Content-Length"
           : f == framing::chunked       ? "chunked"
                                         : "no length, ended by closing";
}

// A station-list body made as it is sent, never held whole: `start`, then `unit` `count`
// times, then `end`, then spaces up to `size` bytes (without `size`: spaces without end).
struct body_plan {
    std::string start, unit;
    uint64_t count = 0;
    std::string end;
    std::optional<uint64_t> size;
};

// Writes a body on a socket in pieces, framed as `how`; counts the body bytes that went out.
struct body_writer {
    int socket;
    framing how;
    std::atomic<uint64_t>& sent;

    bool write(std::string_view bytes) {
        if (bytes.empty()) {
            return true;
        }
        if (how == framing::chunked) {
            char size_line[32];
            snprintf(size_line, sizeof size_line, "%zx\r\n", bytes.size());
            if (!send_all(socket, size_line) || !send_all(socket, bytes) ||
                !send_all(socket, "\r\n")) {
                return false;
            }
        } else if (!send_all(socket, bytes)) {
            return false;
        }
        sent += bytes.size();
        return true;
    }
    // `piece` again and again until `total` bytes went out.
    bool repeat(const std::string& piece, uint64_t total) {
        for (uint64_t left = total; left > 0;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
            if (!write(std::string_view(piece).substr(0, n))) {
                return false;
            }
            left -= n;
        }
        return true;
    }
};

// Serves `plan` at every path, framed as `how`; `sent` counts the body bytes sent.
http_server::handler serve_body(body_plan plan, framing how, std::atomic<uint64_t>& sent) {
    return [plan, how, &sent](const http_request&, int socket) {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
        if (how == framing::declared_length) {
            head += "Content-Length: " + std::to_string(plan.size.value_or(endless_cap)) + "\r\n";
        } else if (how == framing::chunked) {
            head += "Transfer-Encoding: chunked\r\n";
        }
        if (!send_all(socket, head + "Connection: close\r\n\r\n")) {
            return;
        }
        body_writer out{socket, how, sent};
        std::string units;
        while (!plan.unit.empty() && units.size() < (256u << 10)) {
            units += plan.unit;
        }
        uint64_t per_piece = units.size() / std::max<size_t>(plan.unit.size(), 1);
        if (!out.write(plan.start)) {
            return;
        }
        for (uint64_t left = plan.count; left > 0;) {
            uint64_t n = std::min(left, per_piece);
            if (!out.write(std::string_view(units).substr(0, n * plan.unit.size()))) {
                return;
            }
            left -= n;
        }
        if (!out.write(plan.end)) {
            return;
        }
        uint64_t made = plan.start.size() + plan.count * plan.unit.size() + plan.end.size();
        uint64_t size = plan.size.value_or(endless_cap);
        if (!out.repeat(std::string(256u << 10, ' '), size > made ? size - made : 0)) {
            return;
        }
        if (how == framing::chunked) {
            send_all(socket, "0\r\n\r\n");
        }
    };
}

// Runs "-a" against `server` in a fresh folder, standard input at its end at once: a list that
// is shown meets no answer.
void run_list(http_server& server, const std::string& out, const std::string& errors,
              double peak_ceiling_mib, duration within = 120s) {
    temp_dir cwd;
    write_station_config(cwd, server.url("/radios.json"));
    player p(directory_mode(cwd));
    p.close_input();
    // A list taken whole that should have been refused may be millions of lines: it is not
    // kept beyond a mebibyte.
    constexpr size_t most_kept = 1u << 20;
    auto deadline = clock_type::now() + within;
    while (p.running() && clock_type::now() < deadline && p.out.size() < most_kept) {
        p.pump(10ms);
    }
    if (p.out.size() >= most_kept) {
        p.kill_now(SIGKILL);
        p.wait_exit();
        FAIL() << "the list was printed, with a peak of " << peak_mib(p)
               << " MiB by then: " << p.out.substr(0, 200);
    }
    bool failed_in_order = expect_failure_end(p, errors, 0ms);
    EXPECT_EQ(p.out, out);
    ASSERT_TRUE(failed_in_order);
    std::cout << "peak memory " << peak_mib(p) << " MiB\n";
    EXPECT_LT(peak_mib(p), peak_ceiling_mib);
}

// Memory ceilings: a list held as text and parsed into a few values, and the most a list can
// take, its text and cJSON's tree for the most values allowed.
constexpr double text_ceiling_mib = 256;
constexpr double tree_ceiling_mib = 768;

const std::string one_station_start =
    R"([{"nome_radio":"Borda","descricao":"64 MiB","regiao":"Limite"}])";
const std::string one_station_lines =
    list_header(1) + "[0] Borda - 64 MiB (Limite)\n" + choice_prompt(1);

TEST(hostile_station_server, a_body_without_an_end_is_cut_off_at_64_mebibytes) {
    for (framing how : {framing::until_close, framing::chunked}) {
        SCOPED_TRACE(framing_name(how));
        std::atomic<uint64_t> sent{0};
        http_server server(serve_body({"[", "", 0, "", std::nullopt}, how, sent));
        run_list(server, "", cut_off + invalid_json, text_ceiling_mib);
        server.stop();
        std::cout << framing_name(how) << ": " << sent << " bytes sent before the player hung up\n";
        // The socket buffers hold some megabytes between the server and the player.
        EXPECT_GT(sent, list_bound);
        EXPECT_LT(sent, list_bound + (32u << 20));
    }
}

TEST(hostile_station_server, a_list_of_exactly_64_mebibytes_is_taken_and_one_byte_more_is_not) {
    struct bound_case {
        framing how;
        uint64_t size;
        std::string out, errors;
    } cases[] = {
        {framing::declared_length, list_bound, one_station_lines, invalid_input},
        {framing::declared_length, list_bound + 1, "", too_large + invalid_json},
        {framing::chunked, list_bound, one_station_lines, invalid_input},
        {framing::chunked, list_bound + 1, "", cut_off + invalid_json},
        {framing::until_close, list_bound, one_station_lines, invalid_input},
        {framing::until_close, list_bound + 1, "", cut_off + invalid_json},
    };
    for (const bound_case& c : cases) {
        SCOPED_TRACE(std::string(framing_name(c.how)) + ", " + std::to_string(c.size) + " bytes");
        std::atomic<uint64_t> sent{0};
        http_server server(serve_body({one_station_start, "", 0, "", c.size}, c.how, sent));
        run_list(server, c.out, c.errors, text_ceiling_mib);
    }
}

TEST(hostile_station_server, a_declared_length_over_the_bound_is_refused_before_the_body) {
    std::atomic<http_server*> self{nullptr};
    std::atomic<bool> hung_up{false};
    http_server server([&](const http_request&, int socket) {
        send_all(socket, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         "Content-Length: " +
                             std::to_string(list_bound + 1) + "\r\n\r\n");
        // No body follows: a player that waited for it would wait for ever. The player, and
        // so the request, starts after `self` is set.
        hung_up = hold_until_hung_up(*self.load(), socket);
    });
    self = &server;
    run_list(server, "", too_large + invalid_json, text_ceiling_mib, 30s);
    server.stop();
    EXPECT_TRUE(hung_up);
}

// A value of a station list takes cJSON 80 bytes and more, some 40 times the text of "0,": a
// list of such values under the bound is refused by their number; the costliest list that is
// taken, members "":"" up to the number allowed (144 bytes each), stays under the ceiling.
TEST(hostile_station_server, a_list_of_the_smallest_values_is_bounded_by_their_number) {
    // The values the player takes: the document, its object and the object's members.
    constexpr uint64_t values = 4'000'000;
    const std::string object_lines =
        list_header(1) + "[0] (sem nome) - (sem descrição) ((sem região))\n" + choice_prompt(1);
    struct values_case {
        const char* name;
        body_plan plan;
        std::string out, errors;
        double ceiling_mib; // refused before the parse, only the text is held
    } cases[] = {
        {"zeros up to a byte short of the bound",
         {"[0", ",0", (list_bound - 3) / 2, "]", list_bound - 1},
         "",
         too_large + invalid_json,
         text_ceiling_mib},
        {"empty arrays up to a byte short of the bound",
         {"[[]", ",[]", (list_bound - 5) / 3, "]", list_bound - 1},
         "",
         too_large + invalid_json,
         text_ceiling_mib},
        {"members up to the number allowed",
         {"[{\"\":\"\"", ",\"\":\"\"", values - 3, "}]", list_bound - 1},
         object_lines,
         invalid_input,
         tree_ceiling_mib},
        {"one member more",
         {"[{\"\":\"\"", ",\"\":\"\"", values - 2, "}]", list_bound - 1},
         "",
         too_large + invalid_json,
         text_ceiling_mib},
    };
    for (const values_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<uint64_t> sent{0};
        http_server server(serve_body(c.plan, framing::declared_length, sent));
        run_list(server, c.out, c.errors, c.ceiling_mib);
    }
}

// ---------------------------------------------------------------------------------------------
// Servers that hold the fetch: every one is left, with libcurl's reason and the list's line,
// within 25 s; a list that comes slowly but steadily still arrives.

// A loopback socket that listens and never accepts: a connection to it would wait in its
// backlog, where `connected` sees it.
struct idle_listener {
    int port = 0;
    int fd = listen_loopback(&port);
    ~idle_listener() { close(fd); }
    bool connected() const {
        pollfd ready{fd, POLLIN, 0};
        return poll(&ready, 1, 0) > 0;
    }
};

TEST(hostile_station_server, a_list_that_stalls_loops_or_leaves_the_web_ends_within_25_s) {
    const std::string stations = R"([{"nome_radio":"Lenta","descricao":"Aos poucos",)"
                                 R"("regiao":"Longe"}])";
    const std::string listed =
        list_header(1) + "[0] Lenta - Aos poucos (Longe)\n" + choice_prompt(1);
    idle_listener ftp;
    std::string ftp_address = "ftp://127.0.0.1:" + std::to_string(ftp.port) + "/radios.json";
    // The slow list: a pause of 7 s after the first byte, then a byte every 80 ms, some 12 s in
    // all: longer than the 10 s of any one wait of the fetch, and every pause shorter.
    constexpr auto drip = 80ms;
    struct held_case {
        const char* name;
        http_server::handler serve; // null: config.txt names `address` itself
        std::string address;        // with a server: empty for its http address, else with "@"
                                    // for its host and port
        std::string out, errors;
    };
    std::atomic<http_server*> stalled_server{nullptr}; // the one that the silent cases use
    std::vector<held_case> cases = {
        {"a server that sends [ and then nothing",
         [&](const http_request&, int socket) {
             if (send_all(socket, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n[")) {
                 hold_until_hung_up(*stalled_server.load(), socket);
             }
         },
         "", "", json_fetch_failed("Timeout was reached") + invalid_json},
        {"an https server that never answers the handshake",
         [&](const http_request&, int socket) {
             // The handshake has no blank line: the request is read only once the player
             // has hung up.
             hold_until_hung_up(*stalled_server.load(), socket);
         },
         "https://@/radios.json", "", json_fetch_failed("Timeout was reached") + invalid_json},
        {"a redirect to itself, again and again",
         [](const http_request& request, int socket) {
             send_all(socket,
                      http_response(302, "", "text/plain", "Location: " + request.path + "\r\n"));
         },
         "", "", json_fetch_failed("Number of redirects hit maximum amount") + invalid_json},
        {"a redirect to ftp://",
         [&](const http_request&, int socket) {
             send_all(socket,
                      http_response(302, "", "text/plain", "Location: " + ftp_address + "\r\n"));
         },
         "", "", json_fetch_failed("Unsupported protocol") + invalid_json},
        {"config.txt naming ftp://", nullptr, ftp_address, "",
         json_fetch_failed("Unsupported protocol") + invalid_json},
        {"a list that comes a byte at a time, with a pause of 7 s",
         [&](const http_request&, int socket) {
             if (!send_all(socket, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                   "Connection: close\r\n\r\n")) {
                 return;
             }
             for (size_t at = 0; at < stations.size(); at++) {
                 std::this_thread::sleep_for(at == 1 ? 7000ms : drip);
                 if (!send_all(socket, stations.substr(at, 1))) {
                     return;
                 }
             }
         },
         "", listed, invalid_input},
    };
    // All at once: the run takes as long as its slowest case.
    std::vector<std::unique_ptr<http_server>> servers;
    std::vector<std::unique_ptr<temp_dir>> folders;
    std::vector<std::unique_ptr<player>> players;
    for (held_case& c : cases) {
        servers.push_back(c.serve ? std::make_unique<http_server>(c.serve) : nullptr);
        if (c.serve && c.address.empty()) {
            c.address = servers.back()->url("/radios.json");
        } else if (c.serve) {
            c.address.replace(c.address.find('@'), 1,
                              "127.0.0.1:" + std::to_string(servers.back()->port));
        }
    }
    stalled_server = servers[0].get();
    auto started = clock_type::now();
    for (const held_case& c : cases) {
        folders.push_back(std::make_unique<temp_dir>());
        write_station_config(*folders.back(), c.address);
        players.push_back(std::make_unique<player>(directory_mode(*folders.back())));
        players.back()->close_input();
    }
    // Each end is noted as it comes, so that every case is timed on its own.
    std::vector<std::optional<duration>> ended(cases.size());
    for (size_t left = cases.size(); left > 0 && clock_type::now() < started + 25s;) {
        for (size_t i = 0; i < cases.size(); i++) {
            players[i]->pump(ended[i] ? 0ms : 5ms);
            if (!ended[i] && !players[i]->running()) {
                ended[i] = std::chrono::duration_cast<duration>(clock_type::now() - started);
                left--;
            }
        }
    }
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        player& p = *players[i];
        if (!ended[i]) {
            ADD_FAILURE() << "still running after 25 s: " << p.errors();
            continue;
        }
        std::cout << cases[i].name << ": ended after " << ended[i]->count() << " ms\n";
        expect_failure_end(p, cases[i].errors, 0ms);
        EXPECT_EQ(p.out, cases[i].out);
    }
    // The first request and 20 redirects.
    EXPECT_EQ(servers[2]->requests().size(), 21u);
    EXPECT_FALSE(ftp.connected()) << "the player connected to the FTP port";
    // A player still held is killed first: a server waits for its connections to close.
    players.clear();
    for (auto& server : servers) {
        if (server) {
            server->stop();
        }
    }
}

} // namespace
