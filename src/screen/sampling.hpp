#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace screen {

using Colour = std::array<std::uint8_t, 3>;  // red, green, blue

// The colour of a frame of width x height pixels, 4 bytes each (blue, green, red, unused),
// rows 4 x width bytes apart: the mean of four lines through the middle (a diagonal,
// the same diagonal addressed from the end of the buffer, a vertical and a horizontal
// line), each line's colour its pixels' mean. Nothing for a display whose shorter side
// is 100 pixels or less, or a frame too short for the lines: no read leaves the frame.
std::optional<Colour> sample_colour(std::span<const std::uint8_t> frame, std::uint32_t width, std::uint32_t height);

}  // namespace screen
