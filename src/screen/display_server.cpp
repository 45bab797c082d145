#include "screen/display_capture.hpp"

#include <cstdlib>
#include <string_view>

namespace screen {

rt::Result<DisplayInfo> DisplayServer::primary_display() {
    auto displays = list_displays();
    if (!displays) return displays.error();
    if (displays->empty()) return rt::Error{"no display found"};
    return displays->front();
}

// A Wayland session is captured through the portal even when XWayland offers a DISPLAY:
// XWayland shows only X clients' windows, not the desktop.
std::shared_ptr<DisplayServer> make_display_server_for_session() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* session = std::getenv("XDG_SESSION_TYPE");
    if ((wayland && *wayland) || (session && std::string_view(session) == "wayland"))
        return make_portal_display_server();
    return make_x11_display_server();
}

}  // namespace screen
