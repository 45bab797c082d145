#include "runtime/console.hpp"

#include <mutex>
#include <string>

namespace console {
namespace {

std::mutex write_lock;
std::FILE* out_file = nullptr;

void write_line(std::FILE* file, std::string_view line) {
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');
    std::lock_guard lock(write_lock);
    std::fwrite(buffer.data(), 1, buffer.size(), file);
    std::fflush(file);
}

}  // namespace

void out(std::string_view line) {
    std::FILE* file = nullptr;
    {
        std::lock_guard lock(write_lock);
        file = out_file ? out_file : stdout;
    }
    write_line(file, line);
}

void err(std::string_view line) { write_line(stderr, line); }

void redirect_out(std::FILE* file) {
    std::lock_guard lock(write_lock);
    out_file = file;
}

}  // namespace console
