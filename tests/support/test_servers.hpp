#pragma once

// Helpers for tests that use the real servers started by scripts/test (PulseAudio, X).

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

// Runs a shell command and returns its standard output.
inline std::string shell(const std::string& command) {
    std::string out;
    std::unique_ptr<std::FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return out;
    std::array<char, 512> buffer;
    while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) out.append(buffer.data(), n);
    return out;
}

// Skips (or, when the test script promised the server, fails) a test without it.
#define REQUIRE_SERVER(available, promise_variable, what)                                   \
    do {                                                                                    \
        if (!(available)) {                                                                 \
            if (std::getenv(promise_variable)) FAIL() << what << " is not reachable";      \
            GTEST_SKIP() << what << " is not reachable";                                    \
        }                                                                                   \
    } while (false)
