#pragma once

// The platform's desktop duplication, as the screen source needs it: the displays in the
// server's order, and a capturer that hands out the sampled lines of a display's newest
// image when they changed.

#include "runtime/result.hpp"
#include "screen/sampling.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace screen {

struct DisplayInfo {
    std::string name;
    std::int32_t x = 0, y = 0;  // position on the desktop
    std::uint32_t width = 0, height = 0;
};

// The four sampled lines of a display's image (see sampling.hpp), where the capture holds
// them.
struct Frame {
    std::array<LineView, 4> lines;
    std::size_t length = 0;
};

class DesktopCapturer {
public:
    virtual ~DesktopCapturer() = default;
    // The sampled lines if they changed since the previous frame, nothing when they did not;
    // never waits. The frame stays valid until the next call. Fails when the capture is lost
    // (its server went away): only a new capturer can go on.
    virtual rt::Result<std::optional<Frame>> next_frame() = 0;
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

// How an X11 capture reads the display, at a change that touches the sampled lines: the
// lines copied by the server into a small image (RENDER) and read in one request; the
// lines read in rectangles along them (squares of `diagonal_block` pixels on the
// diagonals); or, as a reference, the whole display.
enum class X11Reading { LinesCopiedByServer, LineRectangles, WholeDisplay };

// X11 (DISPLAY): the RandR monitors (a server without RandR: one display, the whole
// screen), read through MIT-SHM when DAMAGE reports a change.
std::shared_ptr<DisplayServer> make_x11_display_server(X11Reading reading = X11Reading::LinesCopiedByServer,
                                                       std::uint32_t diagonal_block = 64);

// The desktop portal's screen cast (Wayland: GNOME, KDE, wlroots compositors alike): the
// monitors the user shares, read from the PipeWire streams the portal hands out.
std::shared_ptr<DisplayServer> make_portal_display_server();

// The display server of the session: the portal in a Wayland session (WAYLAND_DISPLAY, or
// XDG_SESSION_TYPE=wayland), X11 otherwise.
std::shared_ptr<DisplayServer> make_display_server_for_session();

}  // namespace screen
