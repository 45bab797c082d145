#pragma once

// What every frame of check-sum kind 0 or 1 must carry.

#include "invariants.hpp"
#include "protocol/frame.hpp"

namespace fuzz {

// NOT(sum of the first `count` bytes): the check sum a frame carries in byte `count`.
inline std::uint8_t not_sum(const qv::Frame& frame, std::size_t count) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += frame[i];
    return static_cast<std::uint8_t>(~sum);
}

// Where a frame of check-sum kind `kind` carries its check sum, if anywhere.
inline std::optional<std::size_t> check_sum_position(qv::CheckSumKind kind) {
    if (kind == 0) return 7;
    if (kind == 1) return 8;
    return std::nullopt;
}

}  // namespace fuzz
