#include "screen/sampling.hpp"

#include <algorithm>

namespace screen {

std::optional<Colour> sample_colour(std::span<const std::uint8_t> frame, std::uint32_t width, std::uint32_t height) {
    const std::int64_t w = width, h = height, len = static_cast<std::int64_t>(frame.size());
    const std::int64_t m = std::min(w, h);
    if (m <= 100) return std::nullopt;
    const std::int64_t s = m - 100;
    const std::int64_t x0 = (w - m + 100) / 2, y0 = (h - m + 100) / 2;

    // Byte offset of pixel i of each line.
    const auto diagonal = [&](std::int64_t i) { return (y0 + i) * 4 * w + 4 * x0 + 4 * i; };
    const auto from_end = [&](std::int64_t i) { return len - 4 - 4 * x0 - 4 * (i + (y0 + i) * w); };
    const auto vertical = [&](std::int64_t i) { return (y0 + i) * 4 * w + 4 * (w / 2); };
    const auto horizontal = [&](std::int64_t i) { return 4 * x0 + 2 * w * h + 4 * i; };

    std::array<float, 3> total{};  // red, green, blue: the sum of the four line colours
    const auto add_line = [&](auto offset) {
        std::uint64_t red = 0, green = 0, blue = 0;
        for (std::int64_t i = 0; i < s; ++i) {
            const auto b = offset(i);
            if (b < 0 || b + 2 >= len) return false;
            blue += frame[static_cast<std::size_t>(b)];
            green += frame[static_cast<std::size_t>(b + 1)];
            red += frame[static_cast<std::size_t>(b + 2)];
        }
        const auto mean = [&](std::uint64_t sum) {
            return static_cast<float>(static_cast<std::uint8_t>(
                std::clamp(static_cast<float>(sum) / static_cast<float>(s), 0.0f, 255.0f)));
        };
        total[0] += mean(red);
        total[1] += mean(green);
        total[2] += mean(blue);
        return true;
    };
    if (!add_line(diagonal) || !add_line(from_end) || !add_line(vertical) || !add_line(horizontal)) return std::nullopt;
    Colour colour;
    for (std::size_t c = 0; c < 3; ++c) colour[c] = static_cast<std::uint8_t>(static_cast<unsigned>(total[c]) / 4);
    return colour;
}

}  // namespace screen
