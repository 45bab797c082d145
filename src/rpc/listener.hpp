#pragma once

#include "rpc/peer_credentials.hpp"
#include "runtime/loop.hpp"
#include "runtime/result.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace grpc {
class Server;
}

namespace rpc {

// Who may call the service: the user running it, and root.
bool may_call(uid_t user);

// The service's own listening sockets on loopback, on a thread of their own (qv-listen).
// It accepts the connections itself and hands each to the gRPC server, so that it knows
// whose every connection is (calls of other users are refused) and how many there are:
// they never take every descriptor, and running out of descriptors only pauses accepting.
class Listener {
public:
    struct Limits {
        std::size_t connections = 256;         // of the service's own user (and root)
        std::size_t foreign_connections = 16;  // of every other user together; their calls are refused anyway
    };

    // Binds the port on [::1] and on 127.0.0.1, each where the host has that family.
    // Fails when the port is taken, or when nothing can be bound. `address` is what the
    // address line shows, also on failure: the first address of a family the host has,
    // [::1]:3814 or 127.0.0.1:3814.
    static rt::Result<std::unique_ptr<Listener>> bind(std::uint16_t port, Limits limits, std::string& address);
    // Takes listening sockets handed over by systemd (sd_listen_fds), as they are.
    static rt::Result<std::unique_ptr<Listener>> adopt(const std::vector<int>& sockets, Limits limits,
                                                       std::string& address);
    // Closes the listening sockets (a connection not accepted yet stays in the backlog of
    // a socket systemd holds too); connections already handed on stay.
    ~Listener();
    // Accepts, handing each connection to `server`, until `stop_accepting`.
    void serve(grpc::Server& server);
    // Stops accepting and closes the listening sockets; returns once no accept is under way.
    void stop_accepting();
    // Stops accepting for a moment (a connection that comes meanwhile waits in the
    // backlog); `serve` takes them again. Returns once no accept is under way.
    void pause_accepting();
    // Connections handed on that are still open.
    std::size_t open_connections();

    // Who is on the other end of a connection: its user (or why that cannot be told), and
    // the connection's number (never reused, unlike the descriptor in the peer name).
    struct Peer {
        std::optional<uid_t> user;
        std::string unknown;
        std::uint64_t connection;
    };
    // By the peer name the server gives its calls ("fd:N"); nothing when unknown.
    std::optional<Peer> peer(std::string_view name) const;

private:
    explicit Listener(Limits limits) : limits_(limits) {}
    struct Connection {
        ino_t socket;  // tells the connection from a later one on the same descriptor number
        std::optional<uid_t> owner;
        std::string unknown;  // why the owner cannot be told
        std::uint64_t number;
    };
    asio::awaitable<void> accept(asio::ip::tcp::acceptor& acceptor, grpc::Server& server);
    enum class Admitted { Yes, Refused, FirstRefused };  // the first refusal since a connection was admitted
    // Registers the connection if another of this user fits, in one step, so that the two
    // addresses' acceptors never both take the last place; forgets connections the server
    // closed.
    Admitted admit(int fd, const rt::Result<uid_t>& owner);
    void forget_closed();  // with lock_ held

    rt::Loop loop_{"qv-listen"};  // stopped first by the destructor, before what its handlers use
    std::vector<asio::ip::tcp::acceptor> acceptors_;
    Limits limits_;
    PeerCredentials credentials_;
    // Whether accepting is paused for want of descriptors: one console line when it starts,
    // whichever address it happens on.
    std::atomic<bool> short_of_descriptors_ = false;
    mutable std::mutex lock_;  // guards the fields below
    std::map<int, Connection> connections_;
    std::uint64_t accepted_ = 0;
    bool full_ = false;  // refusing for too many connections: one console line when it starts
};

}  // namespace rpc
