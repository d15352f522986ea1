// The ends that run after the last test of a program.
#include "program_shared.h"

#include <vector>

namespace e2e {

namespace {

std::vector<std::function<void()>>& ends() {
    static std::vector<std::function<void()>> registered;
    return registered;
}

struct program_end_environment : ::testing::Environment {
    void TearDown() override {
        while (!ends().empty()) {
            std::function<void()> end = std::move(ends().back());
            ends().pop_back();
            end();
        }
    }
};
[[maybe_unused]] ::testing::Environment* const registered_environment =
    ::testing::AddGlobalTestEnvironment(new program_end_environment);

} // namespace

void at_program_end(std::function<void()> end) {
    ends().push_back(std::move(end));
}

} // namespace e2e
