/*
 * Finds four lines of pixels in a frame of 4 bytes per pixel and averages their colour.
 * place_lines turns the frame's size into a start byte and a byte step for each line.
 * sample_colour checks each line's first and last pixel against the frame's byte count and wraps
 * the line in a LineView. colour_of_lines averages each line's pixels, then averages the four line
 * means.
 */
#include "screen/sampling.hpp"

#include <algorithm>

namespace screen {

std::optional<LinesPlacement> place_lines(std::uint32_t width, std::uint32_t height) {
    const std::int64_t w = width, h = height;
    const std::int64_t m = std::min(w, h);
    if (m <= 100) return std::nullopt;
    // The lines run inside a centred square of side m, kept 50 pixels from its edges. For 1920 x
    // 1080, m is 1080, x0 is 470, y0 is 50 and each line has 980 pixels.
    const std::int64_t x0 = (w - m + 100) / 2, y0 = (h - m + 100) / 2;
    const std::int64_t len = 4 * w * h;
    LinesPlacement placement;
    placement.length = m - 100;
    placement.lines = {{
        {y0 * 4 * w + 4 * x0, 4 * w + 4},               // the diagonal, down to the right
        {len - 4 - 4 * x0 - 4 * y0 * w, -(4 * w + 4)},  // the same, addressed from the end of the frame
        {y0 * 4 * w + 4 * (w / 2), 4 * w},              // the vertical line
        {4 * x0 + 2 * w * h, 4},                        // the horizontal line
    }};
    return placement;
}

Colour colour_of_lines(const std::array<LineView, 4>& lines, std::size_t length) {
    std::array<float, 3> total{};  // red, green, blue: the sum of the four line colours
    for (const auto& line : lines) {
        std::uint64_t red = 0, green = 0, blue = 0;
        const std::uint8_t* pixel = line.first;
        for (std::size_t i = 0; i < length; ++i, pixel += line.step) {
            blue += pixel[0];
            green += pixel[1];
            red += pixel[2];
        }
        const auto mean = [&](std::uint64_t sum) {
            // Each line's mean is clamped to 0..255 and truncated to a whole byte before it joins
            // the total.
            return static_cast<float>(static_cast<std::uint8_t>(
                std::clamp(static_cast<float>(sum) / static_cast<float>(length), 0.0f, 255.0f)));
        };
        total[0] += mean(red);
        total[1] += mean(green);
        total[2] += mean(blue);
    }
    Colour colour;
    // Integer division truncates here: line means of 10, 10, 10 and 11 sum to 41, and 41 / 4 gives
    // 10.
    for (std::size_t c = 0; c < 3; ++c) colour[c] = static_cast<std::uint8_t>(static_cast<unsigned>(total[c]) / 4);
    return colour;
}

std::optional<Colour> sample_colour(std::span<const std::uint8_t> frame, std::uint32_t width, std::uint32_t height) {
    auto placement = place_lines(width, height);
    if (!placement) return std::nullopt;
    const auto len = static_cast<std::int64_t>(frame.size());
    std::array<LineView, 4> views;
    for (std::size_t k = 0; k < 4; ++k) {
        const auto [first, step] = placement->lines[k];
        const auto last = first + (placement->length - 1) * step;
        // The +2 keeps the red byte of the line's furthest pixel inside the frame. A single line
        // that reaches below byte 0 or past the end makes the whole sample return nothing.
        if (std::min(first, last) < 0 || std::max(first, last) + 2 >= len) return std::nullopt;
        views[k] = {frame.data() + first, static_cast<std::ptrdiff_t>(step)};
    }
    return colour_of_lines(views, static_cast<std::size_t>(placement->length));
}

}  // namespace screen
