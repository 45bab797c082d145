#pragma once

// The keyboard's feature-command codes: a built-in TOML table, parsed once.

#include "runtime/result.hpp"

#include <cstdint>
#include <string_view>

namespace qv {

struct CommandTable {
    std::uint8_t FEA_CMD_SET_REV, FEA_CMD_GET_REV, FEA_CMD_GET_INFOR, FEA_CMD_SET_RESERT, FEA_CMD_GET_BATTERY,
        FEA_CMD_SET_REPORT, FEA_CMD_GET_REPORT, FEA_CMD_SET_PROFILE, FEA_CMD_GET_PROFILE, FEA_CMD_SET_KBOPTION,
        FEA_CMD_GET_KBOPTION, FEA_CMD_SET_LEDPARAM, FEA_CMD_GET_LEDPARAM, FEA_CMD_SET_SLEDPARAM, FEA_CMD_GET_SLEDPARAM,
        FEA_CMD_SET_KEYMATRIX, FEA_CMD_GET_KEYMATRIX, FEA_CMD_SET_KEYENABLE, FEA_CMD_GET_KEYENABLE, FEA_CMD_SET_MACRO,
        FEA_CMD_GET_MACRO, FEA_CMD_SET_USERPIC, FEA_CMD_GET_USERPIC, FEA_CMD_SET_AUDIO,
        FEA_CMD_SET_WINDOWS;  // the screen colour; the table's key is spelled FEA_CMD_SET_WINDOS
};

// Every key must be there, an integer that fits a byte; other keys are ignored. The text
// must be ASCII.
rt::Result<CommandTable> parse_command_table(std::string_view toml_text);

// The built-in table (it always parses).
const CommandTable& command_table();

}  // namespace qv
