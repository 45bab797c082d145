#include "runtime/console.hpp"

#include <mutex>
#include <string>

namespace console {
namespace {

std::mutex write_lock;
std::FILE* out_file = nullptr;

// `file` nullptr: standard output, or where it is redirected. The file is chosen under
// the same lock as the write, so a redirection never races with a line.
void write_line(std::FILE* file, std::string_view line) {
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');
    std::lock_guard lock(write_lock);
    if (!file) file = out_file ? out_file : stdout;
    std::fwrite(buffer.data(), 1, buffer.size(), file);
    std::fflush(file);
}

}  // namespace

void out(std::string_view line) { write_line(nullptr, line); }

std::string escaped(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte >= 0x20 && byte < 0x7F) {
            out.push_back(c);
        } else {
            out += "\\x";
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
        }
    }
    return out;
}

void err(std::string_view line) { write_line(stderr, line); }

void redirect_out(std::FILE* file) {
    std::lock_guard lock(write_lock);
    out_file = file;
}

}  // namespace console
