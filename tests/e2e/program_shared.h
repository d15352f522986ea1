// What one test program makes once and shares among its tests (a server, a link, a live
// stream, a package build): made on the first use, ended once every test of the program has run.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace e2e {

// Runs `end` once every test of the program has run; what was registered last runs first.
void at_program_end(std::function<void()> end);

// The place of one shared `T`: the `T` while it is up, and whether it has been tried.
template <typename T> struct program_shared {
    std::unique_ptr<T> held;
    bool tried = false;
};

// The `T` of `shared`. On the first call a fresh `T` is handed to `start`, which readies it
// and says whether that worked (a failed start is not tried again); the `T` goes to `stop`, then
// away, once every test of the program has run. Null, and the current test failed, when there
// is none; `what` names it in that failure.
template <typename T>
T* shared_for_program(program_shared<T>& shared, const std::string& what,
                      const std::function<bool(T&)>& start,
                      const std::function<void(T&)>& stop = {}) {
    if (!shared.tried) {
        shared.tried = true;
        auto made = std::make_unique<T>();
        if (start(*made)) {
            shared.held = std::move(made);
            at_program_end([&shared, stop] {
                if (stop) {
                    stop(*shared.held);
                }
                shared.held.reset();
                shared.tried = false; // made again when the tests run once more
            });
        }
    }
    if (!shared.held) {
        ADD_FAILURE() << "the shared " << what << " could not be set up";
    }
    return shared.held.get();
}

} // namespace e2e
