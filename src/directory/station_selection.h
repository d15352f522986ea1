// Directory mode: the station list printed as a numbered list and the choice of a station.
#pragma once

#include "common/owned_text.h"

#include <cstdio>
#include <optional>
#include <string>

struct cJSON;

// The list line of element number `index` of the station list, its members with their
// control characters shown as "?".
std::string format_station_line(int index, const cJSON* station);

// Writes one line per element of `document` on `out`; nothing for a null document.
void print_station_list(const cJSON* document, FILE* out = stdout);

// Reads one decimal integer from `in` as formatted input does: white space skipped, an
// optional sign, digits up to the first byte that cannot continue the number (left unread).
// Nothing when no digit comes or the number does not fit in 32 bits.
std::optional<int> read_choice(FILE* in);

// Whether `choice` names one of `count` stations.
bool valid_choice(std::optional<int> choice, int count);

// What choosing element `choice` of the station list `document` gives: the station's address
// and the name to show after the choice, both borrowed from the document (the name may be the
// placeholder), or the message that rejects the choice, "Entrada inválida\n" or "JSON
// inválido\n". No input or output of its own.
struct station_pick {
    const char* url = nullptr;
    const char* name = nullptr;
    const char* own_name = nullptr; // the name without the placeholder, null when there is none
    const char* failure = nullptr;
};
station_pick pick_station(const cJSON* document, std::optional<int> choice);

// Reads config.txt, downloads and lists the stations, reads the choice from standard input
// and returns the chosen station's address; null after the failure's message. When
// `station_name` is given, it receives the station's own name as the list holds it, controls
// and all (empty when it has none); the terminal gets it cleaned.
owned_text choose_station(std::string* station_name = nullptr);
