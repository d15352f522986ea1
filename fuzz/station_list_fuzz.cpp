// Fuzz target: any bytes as the station-list body, then the answer: the body is parsed,
// checked, printed as the list, and the answer read and applied as directory mode does.
// The input is the body up to its first zero byte (where the body's text ends for the
// parser anyway) and the answer after it.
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

// The printed list is the elements' lines in order, each starting with its number.
void check_listing(const cJSON* document, const char* text, size_t size) {
    int count = cJSON_GetArraySize(document);
    size_t at = 0;
    for (int i = 0; i < count; i++) {
        std::string line = format_station_line(i, cJSON_GetArrayItem(document, i));
        std::string number = "[" + std::to_string(i) + "] ";
        check(line.starts_with(number) && line.ends_with(")\n"));
        check(at + line.size() <= size && memcmp(text + at, line.data(), line.size()) == 0);
        at += line.size();
    }
    check(at == size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t cut = input.find('\0');
    std::string body = input.substr(0, cut);
    std::string answer = cut == std::string::npos ? std::string() : input.substr(cut + 1);

    cJSON* document = cJSON_Parse(body.c_str());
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
