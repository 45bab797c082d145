/*
 * Parses the keyboard's feature-command codes from a TOML text into a CommandTable, checking that
 * every key is present and fits a byte. command_table parses the built-in text once, on first use,
 * and hands out that same table from then on.
 */
#include "protocol/command_table.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace qv {
namespace {

// Each line is a TOML key set to a hex integer; the CRLF line ends are valid TOML.
constexpr std::string_view kCommandTableText =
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

}  // namespace

rt::Result<CommandTable> parse_command_table(std::string_view toml_text) {
    // toml++ 3.3 reaches undefined behaviour on some characters outside ASCII (in its
    // whitespace test); the table needs none.
    if (std::ranges::any_of(toml_text, [](char c) { return static_cast<unsigned char>(c) > 0x7F; }))
        return rt::Error{"a byte outside ASCII"};
    toml::table root;
    try {
        // toml::parse reports bad syntax by throwing toml::parse_error, and its description
        // becomes the error text.
        root = toml::parse(toml_text);
    } catch (const toml::parse_error& e) {
        return rt::Error{std::string(e.description())};
    }
    CommandTable table{};
    struct Field {
        std::string_view key;
        std::uint8_t CommandTable::*member;
    };
    // Maps each key to the member it fills; the key FEA_CMD_SET_WINDOS fills FEA_CMD_SET_WINDOWS.
    static constexpr Field fields[] = {
        {"FEA_CMD_SET_REV", &CommandTable::FEA_CMD_SET_REV},
        {"FEA_CMD_GET_REV", &CommandTable::FEA_CMD_GET_REV},
        {"FEA_CMD_GET_INFOR", &CommandTable::FEA_CMD_GET_INFOR},
        {"FEA_CMD_SET_RESERT", &CommandTable::FEA_CMD_SET_RESERT},
        {"FEA_CMD_GET_BATTERY", &CommandTable::FEA_CMD_GET_BATTERY},
        {"FEA_CMD_SET_REPORT", &CommandTable::FEA_CMD_SET_REPORT},
        {"FEA_CMD_GET_REPORT", &CommandTable::FEA_CMD_GET_REPORT},
        {"FEA_CMD_SET_PROFILE", &CommandTable::FEA_CMD_SET_PROFILE},
        {"FEA_CMD_GET_PROFILE", &CommandTable::FEA_CMD_GET_PROFILE},
        {"FEA_CMD_SET_KBOPTION", &CommandTable::FEA_CMD_SET_KBOPTION},
        {"FEA_CMD_GET_KBOPTION", &CommandTable::FEA_CMD_GET_KBOPTION},
        {"FEA_CMD_SET_LEDPARAM", &CommandTable::FEA_CMD_SET_LEDPARAM},
        {"FEA_CMD_GET_LEDPARAM", &CommandTable::FEA_CMD_GET_LEDPARAM},
        {"FEA_CMD_SET_SLEDPARAM", &CommandTable::FEA_CMD_SET_SLEDPARAM},
        {"FEA_CMD_GET_SLEDPARAM", &CommandTable::FEA_CMD_GET_SLEDPARAM},
        {"FEA_CMD_SET_KEYMATRIX", &CommandTable::FEA_CMD_SET_KEYMATRIX},
        {"FEA_CMD_GET_KEYMATRIX", &CommandTable::FEA_CMD_GET_KEYMATRIX},
        {"FEA_CMD_SET_KEYENABLE", &CommandTable::FEA_CMD_SET_KEYENABLE},
        {"FEA_CMD_GET_KEYENABLE", &CommandTable::FEA_CMD_GET_KEYENABLE},
        {"FEA_CMD_SET_MACRO", &CommandTable::FEA_CMD_SET_MACRO},
        {"FEA_CMD_GET_MACRO", &CommandTable::FEA_CMD_GET_MACRO},
        {"FEA_CMD_SET_USERPIC", &CommandTable::FEA_CMD_SET_USERPIC},
        {"FEA_CMD_GET_USERPIC", &CommandTable::FEA_CMD_GET_USERPIC},
        {"FEA_CMD_SET_AUDIO", &CommandTable::FEA_CMD_SET_AUDIO},
        {"FEA_CMD_SET_WINDOS", &CommandTable::FEA_CMD_SET_WINDOWS},
    };
    // Only these keys are looked up, so other keys in the text are ignored, and the first missing
    // or unfitting key ends the parse.
    for (const auto& field : fields) {
        const auto node = root[field.key];
        if (!node) return rt::Error{"missing key `" + std::string(field.key) + "`"};
        // Integers only: toml++'s converting value<>() casts any float, out of range too.
        const auto value = node.value_exact<std::int64_t>();
        // value_exact fails for floats, strings and booleans. For example, 0x8F parses to 143 and
        // is kept, while 256 or -1 is refused.
        if (!value || *value < 0 || *value > 0xFF)
            return rt::Error{"`" + std::string(field.key) + "` does not fit a byte"};
        table.*field.member = static_cast<std::uint8_t>(*value);
    }
    return table;
}

const CommandTable& command_table() {
    // A function-local static is initialised once, even when several threads call at the same
    // time; if the lambda throws, the next call tries again.
    static const CommandTable table = [] {
        auto parsed = parse_command_table(kCommandTableText);
        // The built-in text is fixed, so a failure here is a programming error and is thrown as
        // std::logic_error instead of returned as a Result.
        if (!parsed) throw std::logic_error("built-in command table: " + parsed.error().text);
        return *parsed;
    }();
    return table;
}

}  // namespace qv
