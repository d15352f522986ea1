// Every failure message the player prints is in the README's table of failures and in the
// manual page's DIAGNOSTICS, and every line of text in the sources is either such a message
// or one of the player's other known lines, so that a new message cannot go undocumented.
#include "e2e/user_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Texts in the sources that end a line and are no failure message: what standard output
// shows, and the library's log formats that the certificate check recognises.
const char* const other_line_texts[] = {
    // The banner, the station list, the choice, the status lines and the closing line.
    "====================================\n",
    "          VELTRAMONDE\n",
    "[P] Play/Pause   [+] Aumentar volume   [-] Diminuir volume   [Q] Sair\n",
    "\n",
    "=== Lista de rádios (%d) ===\n",
    ")\n",
    "Tocando: %s\n",
    "\nPlayer encerrado.\n",
    // The TLS layer's reasons for a refused certificate, as the library logs them.
    "Peer certificate failed verification\n",
    "Unable to verify peer certificate: %s\n",
    "The certificate's owner does not match hostname %s\n",
    "Unsupported certificate type\n",
    // A playlist's line ends.
    "\r\n",
};

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The lines from the one that `is_start` accepts up to the next that `is_end` accepts.
template <typename start_test, typename end_test>
std::vector<std::string> section(const std::vector<std::string>& lines, start_test is_start,
                                 end_test is_end) {
    auto start = std::find_if(lines.begin(), lines.end(), is_start);
    if (start == lines.end()) {
        return {};
    }
    auto end = std::find_if(start + 1, lines.end(), is_end);
    return {start, end};
}

// The text that a line of the manual page shows: a font macro's arguments joined as roff joins
// them, the escapes that the page uses turned into their characters, other requests dropped.
std::string shown_text(const std::string& line) {
    std::string text = line;
    if (line.starts_with('.')) {
        std::string macro = line.substr(1, line.find(' ') - 1);
        static const std::set<std::string> alternating = {"BI", "IB", "BR", "RB", "IR", "RI"};
        if (macro != "B" && macro != "I" && !alternating.contains(macro)) {
            return {};
        }
        std::vector<std::string> arguments;
        std::string rest = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' '));
        for (size_t at = 0; at < rest.size();) {
            if (rest[at] == ' ') {
                ++at;
            } else if (rest[at] == '"') {
                size_t close = rest.find('"', at + 1);
                arguments.push_back(rest.substr(at + 1, close - at - 1));
                at = close == std::string::npos ? rest.size() : close + 1;
            } else {
                size_t space = std::min(rest.find(' ', at), rest.size());
                arguments.push_back(rest.substr(at, space - at));
                at = space;
            }
        }
        text.clear();
        for (const std::string& argument : arguments) {
            if (!text.empty() && !alternating.contains(macro)) {
                text += ' ';
            }
            text += argument;
        }
    }
    std::string shown;
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\\' || at + 1 == text.size()) {
            shown += text[at];
            continue;
        }
        char escape = text[++at];
        if (escape == 'f' && at + 1 < text.size()) {
            ++at; // a font change shows nothing
        } else if (escape == '(' && at + 2 < text.size()) {
            std::string name = text.substr(at + 1, 2);
            shown += name == "lq" || name == "rq" ? "\"" : name == "mi" ? "-" : "";
            at += 2;
        } else if (escape == '-') {
            shown += '-';
        } else if (escape == '~') {
            shown += ' ';
        } else if (escape == 'e') {
            shown += '\\';
        }
    }
    return shown;
}

// Whether one of `lines` holds the fixed pieces of `message` (the text around each "%s") in
// their order.
bool holds_message(const std::vector<std::string>& lines, std::string_view message) {
    std::vector<std::string_view> pieces;
    for (size_t at = 0;;) {
        size_t slot = message.find("%s", at);
        pieces.push_back(message.substr(at, slot - at));
        if (slot == std::string_view::npos) {
            break;
        }
        at = slot + 2;
    }
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        size_t at = 0;
        for (std::string_view piece : pieces) {
            at = line.find(piece, at);
            if (at == std::string::npos) {
                return false;
            }
            at += piece.size();
        }
        return true;
    });
}

// The string literals of C++ source `code`, escapes decoded; comments, character literals and
// digit separators are passed over.
std::vector<std::string> string_literals(const std::string& code) {
    std::vector<std::string> literals;
    for (size_t at = 0; at < code.size(); ++at) {
        if (code.compare(at, 2, "//") == 0) {
            at = std::min(code.find('\n', at), code.size());
        } else if (code.compare(at, 2, "/*") == 0) {
            at = std::min(code.find("*/", at + 2), code.size()) + 1;
        } else if (code[at] == '\'' && at > 0 &&
                   std::isalnum(static_cast<unsigned char>(code[at - 1]))) {
            continue; // a digit separator
        } else if (code[at] == '\'') {
            for (++at; at < code.size() && code[at] != '\''; ++at) {
                at += code[at] == '\\';
            }
        } else if (code[at] == '"' && at > 0 && code[at - 1] == 'R') {
            size_t open = code.find('(', at);
            std::string close = ")" + code.substr(at + 1, open - at - 1) + "\"";
            size_t end = code.find(close, open);
            literals.push_back(code.substr(open + 1, end - open - 1));
            at = end + close.size() - 1;
        } else if (code[at] == '"') {
            std::string literal;
            for (++at; at < code.size() && code[at] != '"'; ++at) {
                if (code[at] != '\\') {
                    literal += code[at];
                    continue;
                }
                char escape = code[++at];
                literal += escape == 'n'   ? '\n'
                           : escape == 'r' ? '\r'
                           : escape == 't' ? '\t'
                                           : escape;
            }
            literals.push_back(literal);
        }
    }
    return literals;
}

std::vector<std::string> source_literals() {
    std::vector<std::string> literals;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(VELTRAMONDE_SOURCE_DIR "/src")) {
        std::string extension = entry.path().extension();
        if (extension == ".cpp" || extension == ".h") {
            std::vector<std::string> found = string_literals(read_file(entry.path()));
            literals.insert(literals.end(), found.begin(), found.end());
        }
    }
    return literals;
}

TEST(documented_failures, each_message_is_in_the_readme_table_and_the_manual_diagnostics) {
    std::vector<std::string> readme = section(
        lines_of(read_file(VELTRAMONDE_SOURCE_DIR "/README.md")),
        [](const std::string& line) { return line == "## When something fails"; },
        [](const std::string& line) { return line.starts_with("## "); });
    ASSERT_FALSE(readme.empty()) << "README.md has no section \"## When something fails\"";
    std::vector<std::string> manual = section(
        lines_of(read_file(VELTRAMONDE_SOURCE_DIR "/man/veltramonde.1")),
        [](const std::string& line) { return line == ".SH DIAGNOSTICS"; },
        [](const std::string& line) { return line.starts_with(".SH "); });
    ASSERT_FALSE(manual.empty()) << "man/veltramonde.1 has no DIAGNOSTICS section";
    std::transform(manual.begin(), manual.end(), manual.begin(), shown_text);
    for (const std::string& line : e2e::texts::failure_messages) {
        std::string message = e2e::texts::without_line_end(line);
        EXPECT_TRUE(holds_message(readme, message)) << "not in the README's table: " << message;
        EXPECT_TRUE(holds_message(manual, message)) << "not in DIAGNOSTICS: " << message;
    }
}

TEST(documented_failures, every_line_in_the_sources_is_a_known_message) {
    std::vector<std::string> literals = source_literals();
    ASSERT_FALSE(literals.empty());
    std::set<std::string> known(std::begin(other_line_texts), std::end(other_line_texts));
    for (const std::string& line : e2e::texts::failure_messages) {
        // A line with a text put in at its end may be built from its fixed start.
        std::string start = e2e::texts::fixed_start(line);
        bool printed = std::find(literals.begin(), literals.end(), line) != literals.end() ||
                       std::find(literals.begin(), literals.end(), start) != literals.end();
        EXPECT_TRUE(printed) << "no longer in the sources (or reworded there): " << line;
        known.insert(line);
    }
    for (const std::string& literal : literals) {
        EXPECT_TRUE(!literal.ends_with('\n') || known.contains(literal))
            << "a line of text that is neither a documented failure message nor a known line: \""
            << literal
            << "\"; a failure message goes into failure_messages in tests/e2e/user_texts.h, the "
            << "README's table of failures and the manual page's DIAGNOSTICS";
    }
}

} // namespace
