/*
 * Test helper that sends the console's standard output into an anonymous temporary file and reads
 * back all of it. It undoes the redirection when destroyed.
 */
#pragma once

#include "runtime/console.hpp"

#include <cstdio>
#include <string>

// Collects the console's standard-output lines for as long as it lives.
class ConsoleCapture {
public:
    ConsoleCapture() : file_(std::tmpfile()) { console::redirect_out(file_); }
    ~ConsoleCapture() {
        console::redirect_out(nullptr);
        std::fclose(file_);
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::string text() {
        std::fflush(file_);
        std::rewind(file_);
        std::string out;
        char buffer[4096];
        while (auto n = std::fread(buffer, 1, sizeof buffer, file_)) out.append(buffer, n);
        // Seeks back to the end so that later console writes go after what was already read.
        std::fseek(file_, 0, SEEK_END);
        return out;
    }

private:
    std::FILE* file_;
};
