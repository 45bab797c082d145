#pragma once

// Helpers for tests that use the real servers started by scripts/test (PulseAudio, X).

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

// Runs a shell command and returns its standard output.
inline std::string shell(const std::string& command) {
    std::string out;
    std::unique_ptr<std::FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return out;
    std::array<char, 512> buffer;
    while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) out.append(buffer.data(), n);
    return out;
}

// Polls `pred` every 10 ms until it holds or `limit` has passed; its last answer.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// Skips (or, when the test script promised the server, fails) a test without it.
#define REQUIRE_SERVER(available, promise_variable, what)                             \
    do {                                                                              \
        if (!(available)) {                                                           \
            if (std::getenv(promise_variable)) FAIL() << what << " is not reachable"; \
            GTEST_SKIP() << what << " is not reachable";                              \
        }                                                                             \
    } while (false)
