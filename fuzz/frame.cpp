// A client's command frame: any bytes with any check_sum_type, made into the 64-byte frame
// that goes to the keyboard. Input: a check-sum kind byte as build_frame takes it, the
// client's check_sum_type (8 bytes, little-endian), then the frame's bytes.

#include "contract/texts.hpp"
#include "frame_invariants.hpp"

#include <cstring>

namespace {

void check_frame(std::span<const std::uint8_t> bytes, qv::CheckSumKind kind) {
    const auto frame = qv::build_frame(bytes, kind);
    FUZZ_CHECK(frame.ok() == (bytes.size() <= qv::kFrameSize));
    if (!frame) {
        FUZZ_CHECK(frame.error().text == text::kFrameTooLong);
        return;
    }
    // The bytes as given, then zeros, but for the check sum, which covers what precedes it.
    const auto check_sum_at = fuzz::check_sum_position(kind);
    for (std::size_t i = 0; i < qv::kFrameSize; ++i) {
        if (i == check_sum_at)
            FUZZ_CHECK((*frame)[i] == fuzz::not_sum(*frame, i));
        else
            FUZZ_CHECK((*frame)[i] == (i < bytes.size() ? bytes[i] : 0));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 9) return 0;
    const qv::CheckSumKind raw_kind = data[0];
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 8; ++i) bits |= std::uint64_t{data[1 + i]} << (8 * i);
    std::int64_t requested;
    std::memcpy(&requested, &bits, sizeof requested);
    const std::span<const std::uint8_t> bytes(data + 9, size - 9);

    // 1 and 2 select themselves, everything else kind 0.
    const auto kind = qv::check_sum_kind_of(requested);
    FUZZ_CHECK(kind <= 2);
    FUZZ_CHECK(requested < 0 || requested > 2 || kind == requested);

    check_frame(bytes, kind);
    check_frame(bytes, raw_kind);
    return 0;
}
