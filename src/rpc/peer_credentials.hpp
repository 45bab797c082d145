#pragma once

#include "runtime/result.hpp"

#include <sys/types.h>

namespace rpc {

// The user that owns the other end of an accepted loopback TCP connection, asked of the
// kernel's socket diagnostics (NETLINK_SOCK_DIAG): loopback TCP has no SO_PEERCRED.
rt::Result<uid_t> loopback_peer_uid(int connection);

}  // namespace rpc
