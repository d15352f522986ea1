// Station lines, the list, and the reading and checking of the answer.
#include "directory/station_list_download.h"
#include "directory/station_selection.h"

#include "captured_output.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Tests the path from a downloaded station list to the user's pick: response chunks gathered in a
// bounded buffer, a count of JSON values made without parsing, the printed lines, and the reading
// and range check of the answer. The helpers turn streams into strings, so that a case can compare
// exact output or the input left unread. Each test builds its own buffer, document or stream and
// releases it, so the order of the tests does not matter.
std::string lines_of(const char* json) {
    cJSON* document = cJSON_Parse(json);
    std::string printed = printed_by([&](FILE* out) { print_station_list(document, out); });
    cJSON_Delete(document);
    return printed;
}

// An element that is no object still takes a line, so the printed index stays equal to the array
// position. A member that is missing or not a string gets its placeholder; of duplicate names the
// first counts, and "Regiao" does not match "regiao".
TEST(station_list, lines_and_placeholders) {
    struct list_case {
        const char* json;
        const char* lines;
    } cases[] = {
        {R"([{"nome_radio":"A","descricao":"B","regiao":"C","url":"u"}])", "[0] A - B (C)\n"},
        {R"([{}])", "[0] (sem nome) - (sem descrição) ((sem região))\n"},
        {R"([{"nome_radio":1,"descricao":null,"regiao":{"x":"y"}}])",
         "[0] (sem nome) - (sem descrição) ((sem região))\n"},
        {R"([1, "s", ["nome_radio"], null, {"nome_radio":"ok"}])",
         "[0] (sem nome) - (sem descrição) ((sem região))\n"
         "[1] (sem nome) - (sem descrição) ((sem região))\n"
         "[2] (sem nome) - (sem descrição) ((sem região))\n"
         "[3] (sem nome) - (sem descrição) ((sem região))\n"
         "[4] ok - (sem descrição) ((sem região))\n"},
        {R"([{"nome_radio":"first","nome_radio":"second","Regiao":"x"}])",
         "[0] first - (sem descrição) ((sem região))\n"},
        {R"([])", ""},
    };
    for (const list_case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(lines_of(c.json), c.lines);
    }
    // Parsing fails here and gives a null document, which must print nothing.
    EXPECT_EQ(lines_of("not json"), "");
}

// Escaped in the JSON or raw in its text, controls reach the line as "?"; letters in UTF-8 and
// in Latin-1 stay byte for byte.
TEST(station_list, members_show_no_control_characters) {
    // U+009B is a control both as the UTF-8 pair c2 9b and as the lone byte 9b, and either form
    // becomes a single "?". The literals are split after some hex escapes because a following
    // digit or letter such as "d" would otherwise be read as part of the escape.
    struct list_case {
        const char* name;
        std::string json, lines;
    } cases[] = {
        {"escaped controls in each member",
         R"([{"nome_radio":"A\u001b]0;t\u0007B","descricao":"\r\u007fC",)"
         R"("regiao":"\u009b2J\u0085"}])",
         "[0] A?]0;t?B - ??C (?2J?)\n"},
        {"raw controls in each member",
         "[{\"nome_radio\":\"\x1b[2J\x07\",\"descricao\":\"x\x7f\rz\","
         "\"regiao\":\"\x9b"
         "1;1H\xc2\x9b\"}]",
         "[0] ?[2J? - x??z (?1;1H?)\n"},
        {"UTF-8 and Latin-1 letters",
         "[{\"nome_radio\":\"Rádio São João\",\"descricao\":\"R\xe1"
         "dio S\xe3o\","
         "\"regiao\":\"\xc1\xe9\xff\"}]",
         "[0] Rádio São João - R\xe1"
         "dio S\xe3o (\xc1\xe9\xff)\n"},
    };
    for (const list_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lines_of(c.json.c_str()), c.lines);
    }
}

std::optional<int> choice_from(const std::string& input, std::string* rest = nullptr) {
    FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
    // fmemopen may refuse a size of zero, so empty input comes from /dev/null, which is at its end
    // at once.
    if (input.empty()) {
        in = fopen("/dev/null", "r");
    }
    std::optional<int> choice = read_choice(in);
    // What is still in the stream shows exactly how far read_choice read.
    if (rest) {
        rest->clear();
        // An int keeps EOF distinct from a byte of value 0xff.
        int c;
        while ((c = fgetc(in)) != EOF) {
            *rest += static_cast<char>(c);
        }
    }
    fclose(in);
    return choice;
}

// Blanks and newlines before the number are skipped, and reading stops at the first character that
// cannot continue it. A number outside the range of int is consumed whole yet gives no choice,
// whereas "abc" stays unread. A lone sign is consumed, so "- 1" leaves " 1".
TEST(read_choice, formatted_input) {
    struct answer_case {
        const char* input;
        std::optional<int> choice;
        const char* rest;
    } cases[] = {
        {"2\n", 2, "\n"},
        {"  \n\n\t 7\n", 7, "\n"},
        {"+2\n", 2, "\n"},
        {"-1\n", -1, "\n"},
        {"3abc q\n", 3, "abc q\n"},
        {"12", 12, ""},
        {"2147483647\n", INT_MAX, "\n"},
        {"-2147483648\n", INT_MIN, "\n"},
        {"2147483648\n", std::nullopt, "\n"},
        {"99999999999999999999999\n", std::nullopt, "\n"},
        {"abc\n", std::nullopt, "abc\n"},
        {"+\n", std::nullopt, "\n"},
        {"- 1\n", std::nullopt, " 1\n"},
        {"", std::nullopt, ""},
        {"   \n", std::nullopt, ""},
    };
    for (const answer_case& c : cases) {
        SCOPED_TRACE(c.input);
        std::string rest;
        EXPECT_EQ(choice_from(c.input, &rest), c.choice);
        EXPECT_EQ(rest, c.rest);
    }
}

// Valid indexes run from 0 to count - 1, so an empty list accepts none. The -1 that read_choice
// passes on as a number is turned down here.
TEST(valid_choice, range) {
    EXPECT_TRUE(valid_choice(0, 3));
    EXPECT_TRUE(valid_choice(2, 3));
    EXPECT_FALSE(valid_choice(3, 3));
    EXPECT_FALSE(valid_choice(-1, 3));
    EXPECT_FALSE(valid_choice(std::nullopt, 3));
    EXPECT_FALSE(valid_choice(0, 0));
}

TEST(append_response_chunk, joins_chunks_in_order_and_keeps_the_terminator) {
    response_buffer buffer;
    // An empty buffer is one zero byte with size 0; size does not count the terminator.
    buffer.text = static_cast<char*>(calloc(1, 1));
    char first[] = "[{\"a\":";
    char second[] = "1}]";
    EXPECT_EQ(append_response_chunk(first, 1, strlen(first), &buffer), strlen(first));
    // The length is the product of both arguments, here 3 * 1, and the return value is the number
    // of bytes taken.
    EXPECT_EQ(append_response_chunk(second, 3, 1, &buffer), 3u);
    EXPECT_EQ(append_response_chunk(second, 1, 0, &buffer), 0u);
    EXPECT_EQ(buffer.size, strlen(first) + 3);
    EXPECT_STREQ(buffer.text, "[{\"a\":1}]");
    // A zero byte inside a chunk is stored and counted like any other: size goes from 9 to 12,
    // although the text read as a C string still ends earlier.
    char zero[] = {'x', '\0', 'y'};
    append_response_chunk(zero, 1, 3, &buffer);
    EXPECT_EQ(buffer.size, strlen(first) + 6);
    EXPECT_EQ(buffer.text[buffer.size], '\0');
    free(buffer.text);
}

TEST(append_response_chunk, takes_a_body_up_to_its_bound_and_not_one_byte_more) {
    std::string mebibyte(1 << 20, ' ');
    // One byte longer than the bound, so that the oversized single chunk below has real bytes
    // behind it.
    std::string whole(station_list_max_bytes + 1, ' ');
    struct bound_case {
        const char* name;
        size_t piece, pieces; // what fits: the last piece, then one more byte, is refused
    } cases[] = {
        {"in pieces of 1 MiB", mebibyte.size(), station_list_max_bytes / mebibyte.size()},
        {"at once", station_list_max_bytes, 1},
    };
    for (const bound_case& c : cases) {
        SCOPED_TRACE(c.name);
        response_buffer buffer;
        buffer.text = static_cast<char*>(calloc(1, 1));
        for (size_t i = 0; i < c.pieces; i++) {
            ASSERT_EQ(append_response_chunk(whole.data(), 1, c.piece, &buffer), c.piece);
        }
        // This also needs the bound to be a whole number of MiB, since the count of pieces comes
        // from an integer division.
        EXPECT_EQ(buffer.size, station_list_max_bytes);
        char* before = buffer.text;
        EXPECT_EQ(append_response_chunk(whole.data(), 1, 1, &buffer), 0u);
        // A refused chunk leaves the buffer as it was, at the same address and with its
        // terminator, so the caller can still read and free it.
        EXPECT_EQ(buffer.text, before);
        EXPECT_EQ(buffer.size, station_list_max_bytes);
        EXPECT_EQ(buffer.text[buffer.size], '\0');
        EXPECT_EQ(append_response_chunk(whole.data(), 1, 0, &buffer), 0u);
        free(buffer.text);
    }
    response_buffer empty;
    empty.text = static_cast<char*>(calloc(1, 1));
    // The same bound holds for a first chunk that is too large by itself.
    EXPECT_EQ(append_response_chunk(whole.data(), whole.size(), 1, &empty), 0u);
    EXPECT_EQ(empty.size, 0u);
    EXPECT_STREQ(empty.text, "");
    free(empty.text);
}

TEST(append_response_chunk, refuses_a_size_that_overflows) {
    response_buffer buffer;
    buffer.text = static_cast<char*>(calloc(1, 1));
    char byte = 'x';
    // Three times SIZE_MAX / 2 does not fit in size_t. The chunk must be refused before any
    // copying, as only one byte stands behind the pointer.
    EXPECT_EQ(append_response_chunk(&byte, SIZE_MAX / 2, 3, &buffer), 0u);
    EXPECT_EQ(buffer.size, 0u);
    EXPECT_STREQ(buffer.text, "");
    free(buffer.text);
}

// The values cJSON makes, counted in its own tree.
size_t values_in(const cJSON* item) {
    size_t count = 0;
    // Siblings are walked in the loop and children by recursion; a null item, as after a failed
    // parse, counts 0.
    for (; item; item = item->next) {
        count += 1 + values_in(item->child);
    }
    return count;
}

// The count is 1 plus each "[", "{" and "," outside strings, up to the first zero byte:
// "[{},[],{}]" gives 1 + 4 + 2 = 7, though the parser makes 4 values. It may exceed the parsed
// number but must not fall below it, or it could not serve as an upper bound.
TEST(count_json_values, counts_where_the_parser_starts_a_value) {
    using namespace std::string_literals;
    struct count_case {
        std::string text;
        size_t count, parsed; // parsed: the values in cJSON's tree, 0 when it fails
    } cases[] = {
        {"", 1, 0},
        {"0", 1, 1},
        {"[]", 2, 1},
        {"[0,0,0]", 4, 4},
        {"[{},[],{}]", 7, 4},
        {R"([{"nome_radio":"A","url":"u"},{"nome_radio":"B"}])", 6, 6},
        {R"(["a,b[c{d", "e\",f", "\\", ","])", 5, 5},
        {R"({"[":",", "{":{"x":[1,2]}})", 6, 6},
        {"[0,0\0,0,0,0]"s, 3, 0},
        {"[0,0,0,x,0,0]", 7, 0},
        {R"(["open string, [, {)", 2, 0},
        {"[0,0] ,,,", 6, 3},
    };
    for (const count_case& c : cases) {
        SCOPED_TRACE(c.text);
        // The limit of 100 lies above the counts in the table, so none of them is cut short.
        EXPECT_EQ(count_json_values(c.text.c_str(), 100), c.count);
        cJSON* document = cJSON_Parse(c.text.c_str());
        EXPECT_EQ(values_in(document), c.parsed);
        EXPECT_LE(values_in(document), c.count);
        cJSON_Delete(document);
    }
}

TEST(count_json_values, stops_once_past_the_limit) {
    std::string zeros = "[0";
    for (int i = 1; i < 1000; i++) {
        zeros += ",0";
    }
    zeros += "]";
    // The array and its thousand zeros.
    EXPECT_EQ(count_json_values(zeros.c_str(), 1001), 1001u);
    // Past the limit the result is limit + 1, not the full count, so a caller learns that there
    // are too many values by comparing with the limit.
    EXPECT_EQ(count_json_values(zeros.c_str(), 1000), 1001u);
    EXPECT_EQ(count_json_values(zeros.c_str(), 10), 11u);
}

} // namespace
