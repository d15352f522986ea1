// The server address from config.txt: line rules and file reading.
#include "directory/config_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(parse_config_line, table) {
    struct line_case {
        const char* line;
        std::optional<std::string> value;
    } cases[] = {
        {"servidor_url: http://a/b\n", "http://a/b"},
        {"servidor_url:\thttp://a/b\n", "http://a/b"},
        {"servidor_url: \t \thttp://a\n", "http://a"},
        {"servidor_url:http://a", "http://a"},
        {"servidor_url: http://a \r\n", "http://a \r"},
        {"servidor_url:\n", ""},
        {"servidor_url:", ""},
        {"Servidor_url: http://a\n", std::nullopt},
        {" servidor_url: http://a\n", std::nullopt},
        {"servidor_url http://a\n", std::nullopt},
        {"# servidor_url: http://a\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.line);
        std::optional<std::string_view> value = parse_config_line(c.line);
        // Stops the test on a mismatch, so that the dereference of c.value below cannot hit an
        // empty optional.
        ASSERT_EQ(value.has_value(), c.value.has_value());
        if (value) {
            EXPECT_EQ(std::string(*value), *c.value);
        }
    }
}

class read_server_url_test : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/veltramonde-config-XXXXXX";
        // mkdtemp writes the unique name over the X's in place, so the pattern has to be a
        // writable array.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/config.txt";
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    void write(const std::string& text) {
        // Opening with "wb" truncates, so each case replaces the text that the one before it left.
        FILE* f = fopen(path.c_str(), "wb");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    std::string read() {
        owned_text value = read_server_url(path.c_str());
        return value ? std::string(value.get()) : std::string("<none>");
    }
    std::string dir, path;
};

// Lines are handled in pieces of at most 511 bytes. The key, colon and space take 14, so 497 bytes
// of a longer value remain; with exactly 497 x's, the second key opens the next piece and wins as
// the last match.
TEST_F(read_server_url_test, files) {
    struct file_case {
        const char* name;
        std::string text;
        std::string value;
    } cases[] = {
        {"other lines ignored", "# comment\nkey: x\nservidor_url: http://a/list\nmore\n",
         "http://a/list"},
        {"last match wins", "servidor_url: http://first\nservidor_url: http://second\n",
         "http://second"},
        {"crlf keeps the carriage return", "x: y\r\nservidor_url: http://a\r\n", "http://a\r"},
        {"last line without line feed", "a\nservidor_url: http://last", "http://last"},
        {"only blanks after the key on the last line", "servidor_url: \t ", ""},
        {"no match", "servidor: http://a\nServidor_url: http://b\n", "<none>"},
        {"empty file", "", "<none>"},
        {"long line cut at its 511th byte", "servidor_url: " + std::string(600, 'x') + "\n",
         std::string(511 - 14, 'x')},
        {"rest of a long line is a line of its own",
         "servidor_url: " + std::string(497, 'x') + "servidor_url: http://tail\n", "http://tail"},
    };
    for (const file_case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.text);
        EXPECT_EQ(read(), c.value);
    }
}

TEST_F(read_server_url_test, only_the_first_mebibyte_is_read) {
    const std::string line = "servidor_url: http://a/list\n";
    // Filler and line together come to exactly config_read_limit bytes.
    std::string filler(config_read_limit - line.size(), 'x');
    // Line feeds keep the filler's lines at 401 bytes or fewer, below the 511-byte cut.
    for (size_t at = 400; at < filler.size(); at += 400) {
        filler[at] = '\n';
    }
    filler.back() = '\n';
    // The line's last byte is the bound's: found. Two bytes later: cut before its last letter.
    write(filler + line);
    EXPECT_EQ(read(), "http://a/list");
    // Two more bytes push the line's "t" and line feed past the bound.
    write(filler + "\n\n" + line);
    EXPECT_EQ(read(), "http://a/lis");
    // As many line feeds as the line has bytes move its first byte just past the bound.
    write(filler + std::string(line.size(), '\n') + line);
    EXPECT_EQ(read(), "<none>");
    // A file without an end is read up to the bound and no further.
    for (const char* endless : {"/dev/zero", "/dev/full"}) {
        SCOPED_TRACE(endless);
        EXPECT_EQ(read_server_url(endless), nullptr);
    }
}

TEST_F(read_server_url_test, unopenable_file_reports_the_path) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_server_url((dir + "/missing.txt").c_str()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Erro ao abrir arquivo " + dir + "/missing.txt\n");
}

TEST_F(read_server_url_test, unreadable_file_is_like_an_empty_one) {
    // On Linux a directory opens for reading and only the reads fail, so no open error is printed.
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(read(), "<none>");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
