#pragma once

#include "runtime/result.hpp"

#include <sys/socket.h>
#include <sys/types.h>

#include <mutex>
#include <string>

namespace rpc {

// Tells the user that owns the other end of an accepted loopback TCP connection (loopback
// TCP has no SO_PEERCRED): by asking the kernel's socket diagnostics (NETLINK_SOCK_DIAG),
// or, where those are missing (a kernel or container without inet_diag), by finding the
// client's socket in the kernel's socket tables (/proc/net/tcp, /proc/net/tcp6). The
// diagnostics socket stays open, so that telling needs no descriptor of its own: when
// descriptors run short, the connection just accepted may have taken the last one.
class PeerCredentials {
public:
    enum class Lookup { DiagnosticsFirst, SocketTablesOnly };

    explicit PeerCredentials(Lookup lookup = Lookup::DiagnosticsFirst);
    ~PeerCredentials();
    PeerCredentials(const PeerCredentials&) = delete;
    PeerCredentials& operator=(const PeerCredentials&) = delete;

    // The owner, or why neither way can tell.
    rt::Result<uid_t> owner(int connection);

private:
    rt::Result<uid_t> ask_diagnostics(const sockaddr_storage& local, const sockaddr_storage& remote);

    std::mutex lock_;  // one question and its answer at a time on the socket; guards the fields below
    int diagnostics_ = -1;
    std::string failure_;  // why the socket could not be opened
    bool said_fallback_ = false;
};

// The owner of the socket whose own end is `client` and whose other end is `server`, as the
// kernel's table of TCP sockets (`tables`: the text of /proc/net/tcp or /proc/net/tcp6) lists it.
rt::Result<uid_t> owner_in_socket_table(const std::string& tables, const sockaddr_storage& client,
                                        const sockaddr_storage& server);

}  // namespace rpc
