#pragma once

#include "runtime/result.hpp"

#include <string>

namespace session {

// The user's service manager (systemd --user, on the user's bus), for the socket unit that
// listens on the service's port while the service does not. Each call waits for the unit
// to settle, a few seconds at most.
class UserUnits {
public:
    static rt::Result<void> start(const std::string& unit);
    static rt::Result<void> stop(const std::string& unit);
};

}  // namespace session
