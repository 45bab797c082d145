#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace screen {

using Colour = std::array<std::uint8_t, 3>;  // red, green, blue

// The four lines through the middle of a frame of width x height pixels, 4 bytes each
// (blue, green, red, unused), rows 4 x width bytes apart: a diagonal, the same diagonal
// addressed from the end of the frame, a vertical and a horizontal line. Pixel i of line k
// starts at byte lines[k].first + i * lines[k].step of the frame, for i < length.
struct LinePlacement {
    std::int64_t first = 0, step = 0;
};
struct LinesPlacement {
    std::array<LinePlacement, 4> lines;
    std::int64_t length = 0;
};
// Nothing for a display whose shorter side is 100 pixels or less.
std::optional<LinesPlacement> place_lines(std::uint32_t width, std::uint32_t height);

// One line's pixels wherever a capture holds them: pixel i's blue, green and red bytes
// start at first + i * step.
struct LineView {
    const std::uint8_t* first = nullptr;
    std::ptrdiff_t step = 0;
};
// The mean of the four lines' colours, each line's colour its pixels' mean.
Colour colour_of_lines(const std::array<LineView, 4>& lines, std::size_t length);

// The colour of a whole frame laid out as above. Nothing for a display whose shorter side
// is 100 pixels or less, or a frame too short for the lines: no read leaves the frame.
std::optional<Colour> sample_colour(std::span<const std::uint8_t> frame, std::uint32_t width, std::uint32_t height);

}  // namespace screen
