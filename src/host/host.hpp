#pragma once

#include "devices/device_manager.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace host {

struct Options {
    // Listening sockets systemd handed over (its socket unit started the service); empty:
    // the service binds the port itself.
    std::vector<int> handed_sockets;
    // When its socket started it: exit after this long with no keyboard, no client and no
    // light mode (zero: never). The socket starts it again at the next connection.
    std::chrono::seconds quiet_exit{30};
    // The socket unit of the user's service manager that listens while the service does not.
    std::string socket_unit = "qv-driver.socket";
    // Follow the user's graphical session through logind (off: serve whatever is in front).
    bool follow_session = true;
};

// The sockets systemd handed over (sd_listen_fds), taken out of the environment.
std::vector<int> sockets_from_systemd();

// The service's life, on a thread of its own (qv-host): it follows the user's graphical
// session and serves while it is the one in front on its seat: listens on port 3814, opens
// the keyboards, serves driver.DriverGrpc. When the session goes to the back, it lets go of
// the keyboards, the light sources and the port (the socket unit's too); when it comes back,
// it takes them again. Returns the exit status: 1, after the "err ==== " line, when the port
// is taken and no session is followed (with one, it tries again until the port is free).
int run(std::shared_ptr<qv::DeviceManager> manager, const Options& options);

}  // namespace host
