// Fuzz target: a body split into chunks in any way and fed to append_response_chunk, as
// libcurl would; the joined text must equal the body and stay zero-terminated.
#include "directory/station_list_download.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    // The first half of the input (rounded down) chooses the cuts, the rest is the body.
    std::vector<uint8_t> plan = input.ConsumeBytes<uint8_t>(size / 2);
    std::string body = input.ConsumeRemainingBytesAsString();

    response_buffer buffer;
    buffer.text = static_cast<char*>(malloc(1));
    check(buffer.text != nullptr);
    buffer.text[0] = '\0';

    size_t taken = 0;
    size_t step = 0;
    while (taken < body.size() || step < plan.size()) {
        uint8_t choice = step < plan.size() ? plan[step] : 0xff;
        step++;
        size_t left = body.size() - taken;
        size_t n = choice == 0xff ? left : std::min<size_t>(left, choice & 0x3f);
        // libcurl passes element size 1; other splits of the same count must act the same.
        size_t element_size = 1, element_count = n;
        if ((choice & 0x40) && n > 0) {
            element_size = n;
            element_count = 1;
        }
        if (choice == 0x80) {
            // A product that does not fit in size_t is refused and changes nothing.
            char* before = buffer.text;
            check(append_response_chunk(body.data(), SIZE_MAX / 2 + 1, 2, &buffer) == 0);
            check(buffer.text == before && buffer.size == taken && buffer.text[taken] == '\0');
            continue;
        }
        check(append_response_chunk(body.data() + taken, element_size, element_count, &buffer) ==
              n);
        taken += n;
        check(buffer.size == taken);
        check(buffer.text[buffer.size] == '\0');
        check(memcmp(buffer.text, body.data(), taken) == 0);
    }
    check(buffer.size == body.size());
    free(buffer.text);
    return 0;
}
