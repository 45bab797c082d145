#pragma once

// What the fuzz targets assert. A broken invariant aborts, which libFuzzer reports as a
// crash with the input that caused it; assert() would vanish under NDEBUG.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

namespace fuzz {

// Text that can stand in a console line as it is: printable ASCII only, so no line break.
inline bool is_printable_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
    return true;
}

// The bytes behind an escaped text (\\ \" \0 \t \n \r \xNN, everything else as itself);
// nothing if an escape is malformed, or a quote stands unescaped where quotes are escaped.
inline std::optional<std::string> unescape(std::string_view text, bool quotes_escaped) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"' && quotes_escaped) return std::nullopt;
        if (text[i] != '\\') {
            bytes.push_back(text[i]);
            continue;
        }
        if (++i == text.size()) return std::nullopt;
        switch (text[i]) {
            case '\\': bytes.push_back('\\'); break;
            case '"': bytes.push_back('"'); break;
            case '0': bytes.push_back('\0'); break;
            case 't': bytes.push_back('\t'); break;
            case 'n': bytes.push_back('\n'); break;
            case 'r': bytes.push_back('\r'); break;
            case 'x': {
                if (i + 2 >= text.size()) return std::nullopt;
                const int high = hex(text[i + 1]), low = hex(text[i + 2]);
                if (high < 0 || low < 0) return std::nullopt;
                bytes.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                break;
            }
            default: return std::nullopt;
        }
    }
    return bytes;
}

}  // namespace fuzz
