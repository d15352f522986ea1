/*
 * Turns a downloaded JSON array of stations into a numbered list and a typed number into one
 * station's address. choose_station drives the sequence: server address from the config file,
 * fetch, list, read, pick, copy. The strings in a station_pick point into the cJSON tree, so the
 * tree must outlive every use of them. Rejections travel as message text, which choose_station
 * writes to stderr.
 */
#include "directory/station_selection.h"

#include "common/terminal_text.h"
#include "directory/config_file.h"
#include "directory/station_list_download.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <climits>
#include <cstring>

namespace {

// A member counts only when it is a string; an element that is not an object has none.
const char* station_member(const cJSON* station, const char* name) {
    if (!cJSON_IsObject(station)) {
        return nullptr;
    }
    const cJSON* member = cJSON_GetObjectItemCaseSensitive(station, name);
    return cJSON_IsString(member) ? member->valuestring : nullptr;
}

const char* or_placeholder(const char* text, const char* placeholder) {
    return text ? text : placeholder;
}

// A member as the list shows it: the list comes from a server, so no control reaches the
// terminal.
std::string shown_member(const cJSON* station, const char* name, const char* placeholder) {
    return terminal_text(or_placeholder(station_member(station, name), placeholder));
}

// Lets the unique_ptr in choose_station release the tree on each return path.
struct cjson_deleter {
    void operator()(cJSON* document) const { cJSON_Delete(document); }
};

} // namespace

std::string format_station_line(int index, const cJSON* station) {
    std::string line = "[";
    line += std::to_string(index);
    line += "] ";
    line += shown_member(station, "nome_radio", "(sem nome)");
    line += " - ";
    line += shown_member(station, "descricao", "(sem descrição)");
    line += " (";
    line += shown_member(station, "regiao", "(sem região)");
    line += ")\n";
    return line;
}

void print_station_list(const cJSON* document, FILE* out) {
    if (!document) {
        return;
    }
    int index = 0;
    const cJSON* station;
    // Numbering starts at 0, so a printed number is the index that pick_station passes to
    // cJSON_GetArrayItem.
    cJSON_ArrayForEach(station, document) {
        fputs(format_station_line(index++, station).c_str(), out);
    }
}

std::optional<int> read_choice(FILE* in) {
    int c;
    do {
        c = fgetc(in);
    } while (c != EOF && isspace(c));
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = fgetc(in);
    }
    if (c == EOF || !isdigit(c)) {
        if (c != EOF) {
            // The byte goes back unread, but a sign before it stays consumed: "-x" leaves "x".
            ungetc(c, in);
        }
        return std::nullopt;
    }
    long long value = 0;
    bool too_large = false;
    for (; c != EOF && isdigit(c); c = fgetc(in)) {
        // Once the value is too large it stops growing, so it cannot overflow, while the remaining
        // digits are still consumed. For "99999999999" the tenth digit gives 9999999999 and the
        // eleventh is only read.
        if (!too_large) {
            value = value * 10 + (c - '0');
            // The bound is one above INT_MAX because the sign is applied later: 2147483648 must
            // survive here to become INT_MIN. Without a minus, the check after the loop rejects
            // it.
            too_large = value > static_cast<long long>(INT_MAX) + 1;
        }
    }
    if (c != EOF) {
        ungetc(c, in);
    }
    if (negative) {
        value = -value;
    }
    if (too_large || value > INT_MAX || value < INT_MIN) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

bool valid_choice(std::optional<int> choice, int count) {
    return choice && *choice >= 0 && *choice < count;
}

station_pick pick_station(const cJSON* document, std::optional<int> choice) {
    station_pick pick;
    if (!cJSON_IsArray(document)) {
        pick.failure = "JSON inválido\n";
        return pick;
    }
    // This check must precede the dereference of choice below: it rejects a missing number as well
    // as one out of range, and with an empty array it rejects every number.
    if (!valid_choice(choice, cJSON_GetArraySize(document))) {
        pick.failure = "Entrada inválida\n";
        return pick;
    }
    const cJSON* station = cJSON_GetArrayItem(document, *choice);
    pick.url = station_member(station, "url");
    if (!pick.url) {
        pick.failure = "JSON inválido\n";
        return pick;
    }
    pick.own_name = station_member(station, "nome_radio");
    pick.name = or_placeholder(pick.own_name, "(sem nome)");
    return pick;
}

owned_text choose_station(std::string* station_name) {
    owned_text server = read_server_url("config.txt");
    if (!server) {
        fputs("Sem servidor_url no config.txt\n", stderr);
        return nullptr;
    }
    std::unique_ptr<cJSON, cjson_deleter> document(fetch_station_list(server.get()));
    // A failed fetch gives null, which is no array either, so this message then follows the
    // fetch's own.
    if (!cJSON_IsArray(document.get())) {
        fputs("JSON inválido\n", stderr);
        return nullptr;
    }
    int count = cJSON_GetArraySize(document.get());
    printf("=== Lista de rádios (%d) ===\n", count);
    print_station_list(document.get());
    printf("\nEscolha o número da rádio [0-%d]: ", count - 1);
    // The prompt has no line end, so a buffered stdout could hold it back while read_choice waits.
    fflush(stdout);

    station_pick pick = pick_station(document.get(), read_choice(stdin));
    if (pick.failure) {
        fputs(pick.failure, stderr);
        return nullptr;
    }
    // The address is copied because the document that owns pick.url is freed on return.
    owned_text address(strdup(pick.url));
    if (!address) {
        fputs("Entrada inválida\n", stderr);
        return nullptr;
    }
    printf("Tocando: %s\n", terminal_text(pick.name).c_str());
    if (station_name) {
        *station_name = pick.own_name ? pick.own_name : "";
    }
    return address;
}
