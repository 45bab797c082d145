#pragma once

#include "runtime/result.hpp"

#include <sys/types.h>

#include <mutex>
#include <string>

namespace rpc {

// Tells the user that owns the other end of an accepted loopback TCP connection, asking
// the kernel's socket diagnostics (NETLINK_SOCK_DIAG): loopback TCP has no SO_PEERCRED.
// The diagnostics socket stays open, so that telling needs no descriptor of its own:
// when descriptors run short, the connection just accepted may have taken the last one.
class PeerCredentials {
public:
    PeerCredentials();
    ~PeerCredentials();
    PeerCredentials(const PeerCredentials&) = delete;
    PeerCredentials& operator=(const PeerCredentials&) = delete;

    rt::Result<uid_t> owner(int connection);

private:
    std::mutex lock_;  // one question and its answer at a time on the socket
    int diagnostics_ = -1;
    std::string failure_;  // why the socket could not be opened
};

}  // namespace rpc
