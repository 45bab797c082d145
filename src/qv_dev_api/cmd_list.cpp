/*
 * Turns byte sequences into fixed 64-byte command frames with an optional inverted-sum check byte,
 * decodes the four bytes of a 0xFB state answer, and loads the feature-command codes from a
 * built-in TOML text. That text is parsed once, on the first call to cmd_list(), through the same
 * parse_cmd_list that accepts any TOML text, and a table that fails to parse aborts the process.
 * Both music frame builders take their first byte from that table and pass the result to
 * build_frame with check-sum kind 0.
 */
#include "qv_dev_api/cmd_list.hpp"

#include "runtime/console.hpp"

#include <toml++/toml.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace qv {
namespace {

// Read by parse_cmd_list, which requires every key in its field table: a key dropped here makes
// cmd_list() abort on first use, while an extra key is ignored.
constexpr std::string_view kCmdListText =
    "FEA_CMD_SET_REV = 0x00\r\n"
    "FEA_CMD_GET_REV = 0x80\r\n"
    "FEA_CMD_GET_INFOR = 0x8F\r\n"
    "FEA_CMD_SET_RESERT = 0x02\r\n"
    "FEA_CMD_GET_BATTERY = 0x83\r\n"
    "FEA_CMD_SET_REPORT = 0x04\r\n"
    "FEA_CMD_GET_REPORT = 0x84\r\n"
    "FEA_CMD_SET_PROFILE = 0x05\r\n"
    "FEA_CMD_GET_PROFILE = 0x85\r\n"
    "FEA_CMD_SET_KBOPTION = 0x06\r\n"
    "FEA_CMD_GET_KBOPTION = 0x86\r\n"
    "FEA_CMD_SET_LEDPARAM = 0x07\r\n"
    "FEA_CMD_GET_LEDPARAM = 0x87\r\n"
    "FEA_CMD_SET_SLEDPARAM = 0x08\r\n"
    "FEA_CMD_GET_SLEDPARAM = 0x88\r\n"
    "FEA_CMD_SET_KEYMATRIX = 0x09\r\n"
    "FEA_CMD_GET_KEYMATRIX = 0x89\r\n"
    "FEA_CMD_SET_KEYENABLE = 0x0A\r\n"
    "FEA_CMD_GET_KEYENABLE = 0x8A\r\n"
    "FEA_CMD_SET_MACRO = 0x0B\r\n"
    "FEA_CMD_GET_MACRO = 0x8B\r\n"
    "FEA_CMD_SET_USERPIC = 0x0C\r\n"
    "FEA_CMD_GET_USERPIC = 0x8C\r\n"
    "FEA_CMD_SET_AUDIO = 0x0D\r\n"
    "FEA_CMD_SET_WINDOS = 0x0E\r\n";

// Adds the first count bytes in an unsigned int, inverts every bit and keeps the low eight; for
// bytes 1, 2, 3 the sum is 6 and the result is 0xF9.
std::uint8_t not_sum(const Frame& frame, std::size_t count) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += frame[i];
    return static_cast<std::uint8_t>(~sum);
}

}  // namespace

rt::Result<Frame> build_frame(std::span<const std::uint8_t> bytes, CheckSumKind kind) {
    // Checked before the copy because the copy writes into a fixed 64-byte array; shorter input is
    // zero-padded by the value-initialised frame.
    if (bytes.size() > kFrameSize) return rt::Error{kFrameTooLong};
    Frame frame{};
    std::copy(bytes.begin(), bytes.end(), frame.begin());
    // The check byte overwrites whatever input byte sat at that index, and it is computed on the
    // padded frame, so padding inside the summed range adds nothing.
    if (kind == 0) frame[7] = not_sum(frame, 7);
    if (kind == 1) frame[8] = not_sum(frame, 8);
    return frame;
}

FbState parse_fb_state(const Frame& answer) {
    return {answer[0] == 1, answer[1], answer[2] == 0, answer[3] == 1};
}

rt::Result<CMDList> parse_cmd_list(std::string_view toml_text) {
    toml::table root;
    try {
        root = toml::parse(toml_text);
    } catch (const toml::parse_error& e) {
        return rt::Error{std::string(e.description())};
    }
    CMDList list{};
    struct Field {
        std::string_view key;
        std::uint8_t CMDList::*member;
    };
    static constexpr Field fields[] = {
        {"FEA_CMD_SET_REV", &CMDList::FEA_CMD_SET_REV},
        {"FEA_CMD_GET_REV", &CMDList::FEA_CMD_GET_REV},
        {"FEA_CMD_GET_INFOR", &CMDList::FEA_CMD_GET_INFOR},
        {"FEA_CMD_SET_RESERT", &CMDList::FEA_CMD_SET_RESERT},
        {"FEA_CMD_GET_BATTERY", &CMDList::FEA_CMD_GET_BATTERY},
        {"FEA_CMD_SET_REPORT", &CMDList::FEA_CMD_SET_REPORT},
        {"FEA_CMD_GET_REPORT", &CMDList::FEA_CMD_GET_REPORT},
        {"FEA_CMD_SET_PROFILE", &CMDList::FEA_CMD_SET_PROFILE},
        {"FEA_CMD_GET_PROFILE", &CMDList::FEA_CMD_GET_PROFILE},
        {"FEA_CMD_SET_KBOPTION", &CMDList::FEA_CMD_SET_KBOPTION},
        {"FEA_CMD_GET_KBOPTION", &CMDList::FEA_CMD_GET_KBOPTION},
        {"FEA_CMD_SET_LEDPARAM", &CMDList::FEA_CMD_SET_LEDPARAM},
        {"FEA_CMD_GET_LEDPARAM", &CMDList::FEA_CMD_GET_LEDPARAM},
        {"FEA_CMD_SET_SLEDPARAM", &CMDList::FEA_CMD_SET_SLEDPARAM},
        {"FEA_CMD_GET_SLEDPARAM", &CMDList::FEA_CMD_GET_SLEDPARAM},
        {"FEA_CMD_SET_KEYMATRIX", &CMDList::FEA_CMD_SET_KEYMATRIX},
        {"FEA_CMD_GET_KEYMATRIX", &CMDList::FEA_CMD_GET_KEYMATRIX},
        {"FEA_CMD_SET_KEYENABLE", &CMDList::FEA_CMD_SET_KEYENABLE},
        {"FEA_CMD_GET_KEYENABLE", &CMDList::FEA_CMD_GET_KEYENABLE},
        {"FEA_CMD_SET_MACRO", &CMDList::FEA_CMD_SET_MACRO},
        {"FEA_CMD_GET_MACRO", &CMDList::FEA_CMD_GET_MACRO},
        {"FEA_CMD_SET_USERPIC", &CMDList::FEA_CMD_SET_USERPIC},
        {"FEA_CMD_GET_USERPIC", &CMDList::FEA_CMD_GET_USERPIC},
        {"FEA_CMD_SET_AUDIO", &CMDList::FEA_CMD_SET_AUDIO},
        {"FEA_CMD_SET_WINDOS", &CMDList::FEA_CMD_SET_WINDOS},
    };
    for (const auto& field : fields) {
        auto value = root[field.key].value<std::int64_t>();
        // Keys are checked in table order, and the first one that yields no integer, or one
        // outside 0..255, ends the parse and discards the partly filled list.
        if (!value) return rt::Error{"missing key `" + std::string(field.key) + "`"};
        if (*value < 0 || *value > 0xFF) return rt::Error{"`" + std::string(field.key) + "` does not fit a byte"};
        list.*field.member = static_cast<std::uint8_t>(*value);
    }
    return list;
}

const CMDList& cmd_list() {
    // A function-local static, so it is initialised once even when several callers arrive first
    // together, and every call returns the same object.
    static const CMDList list = [] {
        auto parsed = parse_cmd_list(kCmdListText);
        if (!parsed) {
            console::err("command table: " + parsed.error().text);
            std::abort();
        }
        return *parsed;
    }();
    return list;
}

rt::Result<Frame> wired_music_frame(std::span<const std::uint8_t> levels) {
    // Eight zero bytes come before the levels, so the levels start at byte 8 and byte 7, still
    // zero, takes the check sum; more than 56 levels exceed 64 bytes and build_frame returns
    // kFrameTooLong.
    std::vector<std::uint8_t> bytes(8, 0);
    bytes[0] = cmd_list().FEA_CMD_SET_AUDIO;
    bytes.insert(bytes.end(), levels.begin(), levels.end());
    return build_frame(bytes, 0);
}

rt::Result<Frame> packed_music_frame(std::span<const std::uint8_t> levels) {
    // Two levels a byte, the even-indexed one in the low nibble; byte 7 is then the check sum.
    std::array<std::uint8_t, 30> bytes{};
    bytes[0] = cmd_list().FEA_CMD_SET_AUDIO;
    const std::size_t count = levels.size();
    // With 6 levels, i runs 1..2: byte 1 = levels[1]*16 + levels[0], byte 2 = levels[3]*16 +
    // levels[2]. With 3 or fewer levels nothing is written, and count > 3 keeps count / 2 - 1 from
    // wrapping below zero.
    for (std::size_t i = 1; count > 3 && i <= count / 2 - 1 && i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(levels[2 * i - 1] * 16 + levels[2 * i - 2]);
    return build_frame(bytes, 0);
}

}  // namespace qv
