/*
 * Builds the padded 64-byte command frames with their check sums and decodes the few answers the
 * service reads itself. Every function is a pure computation on arrays and spans.
 */
#include "protocol/frame.hpp"

#include "contract/texts.hpp"

#include <algorithm>

namespace qv {
namespace {

std::uint8_t not_sum(const Frame& frame, std::size_t count) {
    unsigned sum = 0;
    // The sum runs in unsigned and only its low byte survives the cast; for example, bytes 8F 00
    // ... give NOT 0x8F = 0x70.
    for (std::size_t i = 0; i < count; ++i) sum += frame[i];
    return static_cast<std::uint8_t>(~sum);
}

}  // namespace

CheckSumKind check_sum_kind_of(std::int64_t requested) {
    // For example, 0 and 3 both give 0, so any unknown request gets the byte-7 check sum.
    return requested == 1 || requested == 2 ? static_cast<CheckSumKind>(requested) : 0;
}

rt::Result<Frame> build_frame(std::span<const std::uint8_t> bytes, CheckSumKind kind) {
    if (bytes.size() > kFrameSize) return rt::Error{text::kFrameTooLong};
    Frame frame{};
    std::copy(bytes.begin(), bytes.end(), frame.begin());
    // The check sum overwrites whatever the caller put in byte 7 or 8.
    if (kind == 0) frame[7] = not_sum(frame, 7);
    if (kind == 1) frame[8] = not_sum(frame, 8);
    return frame;
}

FbState parse_fb_state(const Frame& answer) { return {answer[0] == 1, answer[1], answer[2] == 0, answer[3] == 1}; }

bool is_receiver_answer(const Frame& answer) { return answer[0] == 0xAA && answer[1] == 0x55; }

std::uint32_t device_id_of(const Frame& answer, bool behind_receiver) {
    std::uint8_t top = answer[4];
    if (behind_receiver) top |= 0x80;
    return answer[1] | (std::uint32_t{answer[2]} << 8) | (std::uint32_t{answer[3]} << 16) | (std::uint32_t{top} << 24);
}

rt::Result<Frame> wired_music_frame(std::uint8_t set_audio, std::span<const std::uint8_t> levels) {
    // Eight zero bytes put the levels at byte 8, past the check sum at byte 7; more than 56 levels
    // makes the frame too long and it fails.
    Bytes bytes(8, 0);
    bytes[0] = set_audio;
    bytes.insert(bytes.end(), levels.begin(), levels.end());
    return build_frame(bytes, 0);
}

rt::Result<Frame> packed_music_frame(std::uint8_t set_audio, std::span<const std::uint8_t> levels) {
    // Two levels a byte, the even-indexed one in the low nibble; byte 7 is then the check sum.
    std::array<std::uint8_t, 30> bytes{};
    bytes[0] = set_audio;
    const std::size_t count = levels.size();
    // For six levels, count/2 - 1 = 2, so byte 1 = levels[1]*16 + levels[0] and byte 2 =
    // levels[3]*16 + levels[2]. Three or fewer levels leave only the command code.
    for (std::size_t i = 1; count > 3 && i <= count / 2 - 1 && i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(levels[2 * i - 1] * 16 + levels[2 * i - 2]);
    return build_frame(bytes, 0);
}

rt::Result<Frame> screen_frame(std::uint8_t set_screen_colour, std::span<const std::uint8_t> colour) {
    Bytes bytes{set_screen_colour};
    bytes.insert(bytes.end(), colour.begin(), colour.end());
    return build_frame(bytes, 0);
}

}  // namespace qv
