#pragma once

// The platform's desktop duplication, as the screen source needs it: the displays in the
// server's order, and a capturer that hands out a display's newest frame when it changed.

#include "runtime/result.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace screen {

struct DisplayInfo {
    std::string name;
    std::int32_t x = 0, y = 0;  // position on the desktop
    std::uint32_t width = 0, height = 0;
};

struct Frame {
    std::span<const std::uint8_t> pixels;  // 4 bytes a pixel (blue, green, red, unused), rows 4 x width apart
    std::uint32_t width = 0, height = 0;
};

class DesktopCapturer {
public:
    virtual ~DesktopCapturer() = default;
    // The display's image if it changed since the previous frame; never waits. The frame
    // stays valid until the next call. Fails when nothing changed.
    virtual rt::Result<Frame> next_frame() = 0;
};

// A display server the screen source can capture: its displays in the server's order
// (the first is the primary one), and a capture of one of them.
class DisplayServer {
public:
    virtual ~DisplayServer() = default;
    // Fails with a text when the server cannot be reached.
    virtual rt::Result<std::vector<DisplayInfo>> list_displays() = 0;
    // Opens a capture of the display; its first frame is taken and dropped.
    virtual rt::Result<std::unique_ptr<DesktopCapturer>> open_capturer(const DisplayInfo& display) = 0;

    rt::Result<DisplayInfo> primary_display();
};

// X11 (DISPLAY): the RandR monitors (a server without RandR: one display, the whole
// screen), captured through MIT-SHM when DAMAGE reports a change.
std::shared_ptr<DisplayServer> make_x11_display_server();

}  // namespace screen
