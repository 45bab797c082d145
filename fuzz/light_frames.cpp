// Music and screen frames from any levels and colour bytes. Input: the command code, then
// the levels (or the colour).

#include "frame_invariants.hpp"

#include <algorithm>

namespace {

// Kind 0: byte 7 is the check sum of bytes 0..6.
void check_sum_and_code(const qv::Frame& frame, std::uint8_t code) {
    FUZZ_CHECK(frame[0] == code);
    FUZZ_CHECK(frame[7] == fuzz::not_sum(frame, 7));
}

bool all_zero(const std::uint8_t* begin, const std::uint8_t* end) {
    return std::all_of(begin, end, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t code = data[0];
    const std::span<const std::uint8_t> levels(data + 1, size - 1);

    // Wired: the levels from byte 8 on, as many as fit.
    const auto wired = qv::wired_music_frame(code, levels);
    FUZZ_CHECK(wired.ok() == (8 + levels.size() <= qv::kFrameSize));
    if (wired) {
        check_sum_and_code(*wired, code);
        FUZZ_CHECK(all_zero(wired->data() + 1, wired->data() + 7));
        FUZZ_CHECK(std::equal(levels.begin(), levels.end(), wired->begin() + 8));
        FUZZ_CHECK(all_zero(wired->data() + 8 + levels.size(), wired->data() + wired->size()));
    }

    // Packed: any number of levels, two a byte, in at most 30 bytes.
    const auto packed = qv::packed_music_frame(code, levels);
    FUZZ_CHECK(packed.ok());
    check_sum_and_code(*packed, code);
    FUZZ_CHECK(all_zero(packed->data() + 30, packed->data() + packed->size()));
    const std::size_t pairs = levels.size() / 2;
    for (std::size_t i = 1; i < 30; ++i)
        if (i != 7 && i >= pairs) FUZZ_CHECK((*packed)[i] == 0);

    // Screen: the code and the colour, as long as they fit.
    const auto screen = qv::screen_frame(code, levels);
    FUZZ_CHECK(screen.ok() == (1 + levels.size() <= qv::kFrameSize));
    if (screen) {
        check_sum_and_code(*screen, code);
        for (std::size_t i = 1; i < qv::kFrameSize; ++i)
            if (i != 7) FUZZ_CHECK((*screen)[i] == (i <= levels.size() ? levels[i - 1] : 0));
    }
    return 0;
}
