#pragma once

#include "runtime/result.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace qv {

inline constexpr std::size_t kFrameSize = 64;
using Frame = std::array<std::uint8_t, kFrameSize>;

inline constexpr const char* kFrameTooLong = "cmd buf lenthg > 64";

// Control codes of the receiver handshake; always sent without a check sum.
inline constexpr std::uint8_t kStateQuery = 0xFB;
inline constexpr std::uint8_t kFetchAnswer = 0xFC;
inline constexpr std::uint8_t kReceiverProbe = 0xFD;
inline constexpr std::uint8_t kAnnounce = 0xFE;
inline constexpr std::uint8_t kAnnounceInfo = 0x40;
inline constexpr std::uint8_t kAnnounceScreen = 0x08;
inline constexpr std::uint8_t kAnnounceMusic = 0x0C;
inline constexpr std::uint8_t kGetInfo = 0x8F;

// 0: byte 7 = NOT(sum of bytes 0..6); 1: byte 8 = NOT(sum of bytes 0..7); anything
// else: no check sum.
using CheckSumKind = std::uint8_t;
inline constexpr CheckSumKind kNoCheckSum = 2;

// Pads to 64 bytes and applies the check sum; more than 64 bytes is refused.
rt::Result<Frame> build_frame(std::span<const std::uint8_t> bytes, CheckSumKind kind);

// The answer to 0xFB.
struct FbState {
    bool reply_ready = false;  // byte 0 == 1
    std::uint8_t battery = 0;  // byte 1
    bool is_online = false;    // byte 2 == 0
    bool write_ready = false;  // byte 3 == 1
    bool operator==(const FbState&) const = default;
};
FbState parse_fb_state(const Frame& answer);

// The keyboard's feature-command codes, from the built-in table.
struct CMDList {
    std::uint8_t FEA_CMD_SET_REV, FEA_CMD_GET_REV, FEA_CMD_GET_INFOR, FEA_CMD_SET_RESERT, FEA_CMD_GET_BATTERY,
        FEA_CMD_SET_REPORT, FEA_CMD_GET_REPORT, FEA_CMD_SET_PROFILE, FEA_CMD_GET_PROFILE, FEA_CMD_SET_KBOPTION,
        FEA_CMD_GET_KBOPTION, FEA_CMD_SET_LEDPARAM, FEA_CMD_GET_LEDPARAM, FEA_CMD_SET_SLEDPARAM,
        FEA_CMD_GET_SLEDPARAM, FEA_CMD_SET_KEYMATRIX, FEA_CMD_GET_KEYMATRIX, FEA_CMD_SET_KEYENABLE,
        FEA_CMD_GET_KEYENABLE, FEA_CMD_SET_MACRO, FEA_CMD_GET_MACRO, FEA_CMD_SET_USERPIC, FEA_CMD_GET_USERPIC,
        FEA_CMD_SET_AUDIO, FEA_CMD_SET_WINDOS;
};
rt::Result<CMDList> parse_cmd_list(std::string_view toml_text);
const CMDList& cmd_list();

// Music frames, ready to send with check-sum kind 0 (a screen frame is just 0x0E, r, g, b).
rt::Result<Frame> wired_music_frame(std::span<const std::uint8_t> levels);
rt::Result<Frame> packed_music_frame(std::span<const std::uint8_t> levels);

}  // namespace qv
