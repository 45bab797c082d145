/*
 * Listens on loopback TCP on a thread of its own, accepting connections itself and handing each
 * descriptor to a gRPC server. bind opens fresh acceptors and adopt wraps sockets it is given;
 * serve starts one accept coroutine per acceptor on loop_, and pause_accepting or stop_accepting
 * end those coroutines by cancelling or closing the acceptors from inside that loop. For each
 * accepted connection, the owner is looked up, and admit registers it under lock_ against per-user
 * limits. The same connection table, keyed by descriptor and checked by socket inode, answers
 * open_connections and peer.
 */
#include "rpc/listener.hpp"

#include "runtime/console.hpp"

#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <future>

using namespace std::chrono_literals;

namespace rpc {
namespace {

// Identifies the socket now behind a descriptor by its inode. It gives nothing when the descriptor
// is closed or is not a socket, so a stale table entry no longer matches.
std::optional<ino_t> socket_inode(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) return std::nullopt;
    return status.st_ino;
}

// asio reports system errors in a category of its own, which std::errc conditions do not match.
bool is_system_error(const std::error_code& failed, int number) {
    return failed == std::error_code(number, asio::error::get_system_category());
}

std::string text_of(const asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
           std::to_string(endpoint.port());
}

}  // namespace

// True for the process's real user id and for root (uid 0).
bool may_call(uid_t user) { return user == ::getuid() || user == 0; }

rt::Result<std::unique_ptr<Listener>> Listener::bind(std::uint16_t port, Limits limits, std::string& address) {
    std::unique_ptr<Listener> listener(new Listener(limits));
    auto& acceptors = listener->acceptors_;
    std::string causes;
    address.clear();
    // IPv6 loopback comes first, so the address line shows [::1] whenever that family works.
    // v6_only keeps the IPv6 socket off IPv4, so both sockets can bind the same port.
    for (const char* host : {"::1", "127.0.0.1"}) {
        const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(host), port);
        asio::ip::tcp::acceptor acceptor(listener->loop_.executor());
        std::error_code failed;
        acceptor.open(endpoint.protocol(), failed);
        if (!failed && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), failed);
        if (!failed) acceptor.set_option(asio::socket_base::reuse_address(true), failed);
        if (!failed) acceptor.bind(endpoint, failed);
        if (!failed) acceptor.listen(asio::socket_base::max_listen_connections, failed);
        // A host without that family (IPv6 disabled) is no failure; anything else is.
        if (failed == asio::error::address_family_not_supported || is_system_error(failed, EADDRNOTAVAIL)) continue;
        // The address comes from the first family the host has, even when its bind then fails, so
        // the failure still names the address tried.
        if (address.empty()) address = text_of(endpoint);
        if (!failed) {
            acceptors.push_back(std::move(acceptor));
            continue;
        }
        causes += (causes.empty() ? "" : "; ") + text_of(endpoint) + ": " + failed.message();
    }
    // When both families were skipped, the address line falls back to [::1]; with no acceptor, the
    // call then fails with no loopback address.
    if (address.empty()) address = text_of(asio::ip::tcp::endpoint(asio::ip::make_address("::1"), port));
    // Any real failure fails the whole call even if the other family bound, and acceptors already
    // opened go with the listener.
    if (!causes.empty() || acceptors.empty())
        return rt::Error{"transport error: cannot listen (" +
                         (causes.empty() ? std::string("no loopback address") : causes) + ")"};
    return listener;
}

rt::Result<std::unique_ptr<Listener>> Listener::adopt(const std::vector<int>& sockets, Limits limits,
                                                      std::string& address) {
    std::unique_ptr<Listener> listener(new Listener(limits));
    // Each descriptor must be an IPv4 or IPv6 socket; the first one that is not fails the whole
    // call.
    for (const int fd : sockets) {
        sockaddr_storage bound{};
        socklen_t size = sizeof bound;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0 ||
            (bound.ss_family != AF_INET && bound.ss_family != AF_INET6))
            return rt::Error{"a socket handed over is not a TCP socket"};
        const auto protocol = bound.ss_family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6();
        std::error_code failed;
        asio::ip::tcp::acceptor acceptor(listener->loop_.executor());
        acceptor.assign(protocol, fd, failed);
        if (failed) return rt::Error{"a socket handed over cannot be used: " + failed.message()};
        // The address line names the IPv6 one where there is one, as when the service binds.
        if (address.empty() || bound.ss_family == AF_INET6) address = text_of(acceptor.local_endpoint(failed));
        listener->acceptors_.push_back(std::move(acceptor));
    }
    if (listener->acceptors_.empty()) return rt::Error{"no socket was handed over"};
    return listener;
}

// Closing the acceptors first ends the accept coroutines before the loop they run on is stopped.
Listener::~Listener() {
    stop_accepting();
    loop_.stop();
}

// Spawns one accept coroutine per acceptor. Calling this again after pause_accepting starts fresh
// coroutines on the same, still open, acceptors.
void Listener::serve(grpc::Server& server) {
    for (auto& acceptor : acceptors_) asio::co_spawn(loop_.executor(), accept(acceptor, server), asio::detached);
}

// The closing runs on the loop thread, which owns the acceptors, and the promise keeps the caller
// waiting until it has happened. On return, every acceptor is closed.
void Listener::stop_accepting() {
    std::promise<void> closed;
    loop_.post([&] {
        for (auto& acceptor : acceptors_) {
            std::error_code ignored;
            acceptor.close(ignored);
        }
        closed.set_value();
    });
    closed.get_future().wait();
}

// Cancelling leaves the acceptors open, so the accept coroutines end on operation_aborted and a
// later serve resumes on the same sockets.
void Listener::pause_accepting() {
    loop_.post([&] {
        for (auto& acceptor : acceptors_) {
            std::error_code ignored;
            acceptor.cancel(ignored);
        }
    });
    // The accepts end with the completions their cancelling queued, before this.
    std::promise<void> ended;
    loop_.post([&] { ended.set_value(); });
    ended.get_future().wait();
}

// Entries whose descriptors the server has closed are dropped before counting.
std::size_t Listener::open_connections() {
    std::lock_guard guard(lock_);
    forget_closed();
    return connections_.size();
}

asio::awaitable<void> Listener::accept(asio::ip::tcp::acceptor& acceptor, grpc::Server& server) {
    for (;;) {
        std::error_code failed;
        auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, failed));
        // Descriptor exhaustion is retried every 250 ms rather than ending the coroutine. The
        // exchange lets only the first such failure in a run print a line.
        if (failed == asio::error::no_descriptors || is_system_error(failed, ENFILE)) {
            // The connection waits in the backlog until a descriptor is free again.
            if (!short_of_descriptors_.exchange(true))
                console::out("accepting paused: out of file descriptors; resumes when some are free");
            asio::steady_timer pause(co_await asio::this_coro::executor, 250ms);
            co_await pause.async_wait(asio::use_awaitable);
            continue;
        }
        if (failed == asio::error::operation_aborted || !acceptor.is_open()) co_return;  // closed or paused
        if (failed) continue;  // the connection failed before it was taken; take the next
        // A successful accept clears the flag, so the next exhaustion prints again.
        short_of_descriptors_ = false;
        // gRPC's transport takes the descriptor as it is, and expects what it makes of its
        // own sockets: non-blocking (a blocking read would hold a transport thread, and
        // every reply of the connection with it, until the client sends again), and
        // without Nagle's delay (a reply would wait for the client's delayed acknowledgement).
        socket.non_blocking(true, failed);
        if (!failed) socket.set_option(asio::ip::tcp::no_delay(true), failed);
        if (failed) continue;
        // From here the descriptor is no longer asio's. Every refusal path closes it, and on
        // admission gRPC takes it.
        const int fd = socket.release(failed);
        if (failed) continue;
        // An unknown owner is only logged here; admit counts it with other users.
        auto owner = credentials_.owner(fd);
        if (!owner) console::out("cannot tell who connected: " + owner.error().text);
        if (const auto admitted = admit(fd, owner); admitted != Admitted::Yes) {
            ::close(fd);
            if (admitted == Admitted::FirstRefused)
                console::out("connection refused: too many open connections (" +
                             std::string(owner && may_call(*owner) ? "of this user" : "of other users") + ")");
            continue;
        }
        grpc::AddInsecureChannelFromFd(&server, fd);
    }
}

void Listener::forget_closed() {
    // An entry is dropped when its descriptor is closed or now names a different socket, since the
    // inode then no longer matches.
    std::erase_if(connections_, [&](const auto& item) {
        const auto& [fd, connection] = item;
        return socket_inode(fd) != connection.socket;  // closed by the server since
    });
}

// A connection whose owner cannot be told counts with the strangers' (and is refused like one).
Listener::Admitted Listener::admit(int fd, const rt::Result<uid_t>& owner) {
    std::lock_guard guard(lock_);
    forget_closed();
    const auto admitted = [](const Connection& c) { return c.owner && may_call(*c.owner); };
    // Counts entries of this user or root; all others, unknown owners included, are foreign. With
    // limits 256 and 16, a stranger arriving while 16 foreign connections are open is refused
    // however few own connections there are.
    const auto own = static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                            [&](const auto& item) { return admitted(item.second); }));
    const auto foreign = connections_.size() - own;
    const bool ours = owner && may_call(*owner);
    if (ours ? own < limits_.connections : foreign < limits_.foreign_connections) {
        // Records the inode to detect descriptor reuse, the owner or why it is unknown, and a
        // number from ++accepted_ that starts at 1 and is never reused.
        connections_[fd] = {socket_inode(fd).value_or(0), owner ? std::optional<uid_t>(*owner) : std::nullopt,
                            owner ? std::string() : owner.error().text, ++accepted_};
        full_ = false;
        return Admitted::Yes;
    }
    // Only the first refusal after an admission returns FirstRefused, so a flood of refusals
    // prints one line until a connection is admitted again.
    return std::exchange(full_, true) ? Admitted::Refused : Admitted::FirstRefused;
}

std::optional<Listener::Peer> Listener::peer(std::string_view name) const {
    constexpr std::string_view kPrefix = "fd:";
    // A name without the fd: prefix, or without a number after it, is unknown.
    if (!name.starts_with(kPrefix)) return std::nullopt;
    int fd = -1;
    const auto digits = name.substr(kPrefix.size());
    if (std::from_chars(digits.data(), digits.data() + digits.size(), fd).ec != std::errc{}) return std::nullopt;
    std::lock_guard guard(lock_);
    auto found = connections_.find(fd);
    // The inode check keeps a later connection that got the same descriptor number from being
    // reported as the registered one.
    if (found == connections_.end() || socket_inode(fd) != found->second.socket) return std::nullopt;
    return Peer{found->second.owner, found->second.unknown, found->second.number};
}

}  // namespace rpc
