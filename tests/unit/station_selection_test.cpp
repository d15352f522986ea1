// Station lines, the list, and the reading and checking of the answer.
#include "directory/station_list_download.h"
#include "directory/station_selection.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string lines_of(const char* json) {
    cJSON* document = cJSON_Parse(json);
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    print_station_list(document, out);
    fclose(out);
    std::string printed(text, size);
    free(text);
    cJSON_Delete(document);
    return printed;
}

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
    EXPECT_EQ(lines_of("not json"), "");
}

std::optional<int> choice_from(const std::string& input, std::string* rest = nullptr) {
    FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
    if (input.empty()) {
        in = fopen("/dev/null", "r");
    }
    std::optional<int> choice = read_choice(in);
    if (rest) {
        rest->clear();
        int c;
        while ((c = fgetc(in)) != EOF) {
            *rest += static_cast<char>(c);
        }
    }
    fclose(in);
    return choice;
}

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
    buffer.text = static_cast<char*>(calloc(1, 1));
    char first[] = "[{\"a\":";
    char second[] = "1}]";
    EXPECT_EQ(append_response_chunk(first, 1, strlen(first), &buffer), strlen(first));
    EXPECT_EQ(append_response_chunk(second, 3, 1, &buffer), 3u);
    EXPECT_EQ(append_response_chunk(second, 1, 0, &buffer), 0u);
    EXPECT_EQ(buffer.size, strlen(first) + 3);
    EXPECT_STREQ(buffer.text, "[{\"a\":1}]");
    char zero[] = {'x', '\0', 'y'};
    append_response_chunk(zero, 1, 3, &buffer);
    EXPECT_EQ(buffer.size, strlen(first) + 6);
    EXPECT_EQ(buffer.text[buffer.size], '\0');
    free(buffer.text);
}

TEST(append_response_chunk, refuses_a_size_that_overflows) {
    response_buffer buffer;
    buffer.text = static_cast<char*>(calloc(1, 1));
    char byte = 'x';
    EXPECT_EQ(append_response_chunk(&byte, SIZE_MAX / 2, 3, &buffer), 0u);
    EXPECT_EQ(buffer.size, 0u);
    EXPECT_STREQ(buffer.text, "");
    free(buffer.text);
}

} // namespace
