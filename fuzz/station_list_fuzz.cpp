// Fuzz target: any bytes as the station-list body, then the answer: the body is parsed,
// checked, printed as the list, and the answer read and applied as directory mode does.
// The input is the body up to its first zero byte (where the body's text ends for the
// parser anyway) and the answer after it. The values counted before the parse bound what
// the parse allocates, whether it succeeds or not.
#include "common/terminal_text.h"
#include "directory/station_list_download.h"
#include "directory/station_selection.h"

#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool condition) {
    if (!condition) {
        abort();
    }
}

// cJSON's allocation hook takes no context, so its count lives here; one input at a time.
size_t cjson_allocations = 0;

void* counting_malloc(size_t size) {
    cjson_allocations++;
    return malloc(size);
}

// The values in cJSON's tree from `item` on.
size_t values_in(const cJSON* item) {
    size_t count = 0;
    for (; item; item = item->next) {
        count += 1 + values_in(item->child);
    }
    return count;
}

// The member `name` of `station` as the list shows it, worked out here from the parsed tree
// without the code under test: only an object has members, the first member of that name
// counts (names compared byte for byte), and only a string value is shown; otherwise the
// placeholder. The terminal's cleaning has a target of its own and is applied as it is.
std::string shown_member(const cJSON* station, const char* name, const char* placeholder) {
    if (!station || (station->type & 0xff) != cJSON_Object) {
        return placeholder;
    }
    for (const cJSON* member = station->child; member; member = member->next) {
        if (member->string && strcmp(member->string, name) == 0) {
            bool text = (member->type & 0xff) == cJSON_String && member->valuestring;
            return text ? terminal_text(member->valuestring) : placeholder;
        }
    }
    return placeholder;
}

// The printed list is one line per element, in order: "[N] NAME - DESCRIPTION (REGION)".
void check_listing(const cJSON* document, const char* text, size_t size) {
    std::string expected;
    int number = 0;
    for (const cJSON* station = document->child; station; station = station->next) {
        expected += "[" + std::to_string(number++) + "] ";
        expected += shown_member(station, "nome_radio", "(sem nome)");
        expected += " - ";
        expected += shown_member(station, "descricao", "(sem descrição)");
        expected += " (";
        expected += shown_member(station, "regiao", "(sem região)");
        expected += ")\n";
    }
    check(number == cJSON_GetArraySize(document));
    check(size == expected.size() && memcmp(text, expected.data(), size) == 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cJSON_Hooks hooks = {counting_malloc, free};
    cJSON_InitHooks(&hooks);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t cut = input.find('\0');
    std::string body = input.substr(0, cut);
    std::string answer = cut == std::string::npos ? std::string() : input.substr(cut + 1);

    // Each counted value costs the parser at most three blocks: the node, a member's name and
    // a string value.
    size_t counted = count_json_values(body.c_str(), SIZE_MAX);
    cjson_allocations = 0;
    cJSON* document = cJSON_Parse(body.c_str());
    check(cjson_allocations <= 3 * counted);
    check(values_in(document) <= counted);
    if (!cJSON_IsArray(document)) {
        station_pick pick = pick_station(document, 0);
        check(pick.failure && strcmp(pick.failure, "JSON inválido\n") == 0 && !pick.url);
        cJSON_Delete(document);
        return 0;
    }

    char* listing = nullptr;
    size_t listing_size = 0;
    FILE* out = open_memstream(&listing, &listing_size);
    check(out != nullptr);
    print_station_list(document, out);
    check(fclose(out) == 0);
    check_listing(document, listing, listing_size);
    free(listing);

    // fmemopen refuses an empty buffer; an empty answer is the end of input at once.
    FILE* in =
        answer.empty() ? fopen("/dev/null", "r") : fmemopen(answer.data(), answer.size(), "r");
    check(in != nullptr);
    std::optional<int> choice = read_choice(in);
    fclose(in);

    int count = cJSON_GetArraySize(document);
    station_pick pick = pick_station(document, choice);
    if (!valid_choice(choice, count)) {
        check(pick.failure && strcmp(pick.failure, "Entrada inválida\n") == 0);
    } else {
        const cJSON* url =
            cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(document, *choice), "url");
        if (cJSON_IsObject(cJSON_GetArrayItem(document, *choice)) && cJSON_IsString(url)) {
            check(!pick.failure && pick.url == url->valuestring && pick.name);
        } else {
            check(pick.failure && strcmp(pick.failure, "JSON inválido\n") == 0 && !pick.url);
        }
    }
    cJSON_Delete(document);
    return 0;
}
