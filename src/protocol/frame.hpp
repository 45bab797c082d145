#pragma once

// The 64-byte command frame that a keyboard's command interface speaks, its check sums,
// and the answers the service itself reads. Pure: no I/O.

#include "runtime/result.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace qv {

inline constexpr std::size_t kFrameSize = 64;
using Frame = std::array<std::uint8_t, kFrameSize>;
using Bytes = std::vector<std::uint8_t>;

// Control codes of the receiver handshake; always sent without a check sum.
inline constexpr std::uint8_t kStateQuery = 0xFB;
inline constexpr std::uint8_t kFetchAnswer = 0xFC;
inline constexpr std::uint8_t kReceiverProbe = 0xFD;
inline constexpr std::uint8_t kAnnounce = 0xFE;
// What 0xFE announces: the next transfer is an info query, a screen colour, music levels.
inline constexpr std::uint8_t kAnnounceInfo = 0x40;
inline constexpr std::uint8_t kAnnounceScreen = 0x08;
inline constexpr std::uint8_t kAnnounceMusic = 0x0C;
inline constexpr std::uint8_t kGetInfo = 0x8F;

// 0: byte 7 = NOT(sum of bytes 0..6); 1: byte 8 = NOT(sum of bytes 0..7); anything
// else: no check sum.
using CheckSumKind = std::uint8_t;
inline constexpr CheckSumKind kNoCheckSum = 2;

// What a client's check_sum_type selects: 1 and 2 themselves, everything else 0.
CheckSumKind check_sum_kind_of(std::int64_t requested);

// Pads to 64 bytes and applies the check sum; more than 64 bytes is refused with
// "cmd buf lenthg > 64".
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

// The answer to 0xFD: AA 55 says the interface is a 2.4 GHz receiver.
bool is_receiver_answer(const Frame& answer);

// The id in answer bytes 1..4 of 0x8F, least significant first; a keyboard behind a
// receiver always has bit 31 set.
std::uint32_t device_id_of(const Frame& answer, bool behind_receiver);

// Music frames, ready to send with check-sum kind 0: the wired form (the levels from
// byte 8 on) and the packed form for receivers (two levels a byte). A screen frame is
// the command code, then red, green, blue.
rt::Result<Frame> wired_music_frame(std::uint8_t set_audio, std::span<const std::uint8_t> levels);
rt::Result<Frame> packed_music_frame(std::uint8_t set_audio, std::span<const std::uint8_t> levels);
rt::Result<Frame> screen_frame(std::uint8_t set_screen_colour, std::span<const std::uint8_t> colour);

}  // namespace qv
