#include "rpc/listener.hpp"

#include "runtime/console.hpp"

#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

using namespace std::chrono_literals;

namespace rpc {
namespace {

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

bool may_call(uid_t user) { return user == ::getuid() || user == 0; }

rt::Result<std::unique_ptr<Listener>> Listener::bind(std::uint16_t port, Limits limits, std::string& address) {
    std::unique_ptr<Listener> listener(new Listener(limits));
    auto& acceptors = listener->acceptors_;
    std::string causes;
    address.clear();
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
        if (address.empty()) address = text_of(endpoint);
        if (!failed) {
            acceptors.push_back(std::move(acceptor));
            continue;
        }
        causes += (causes.empty() ? "" : "; ") + text_of(endpoint) + ": " + failed.message();
    }
    if (address.empty()) address = text_of(asio::ip::tcp::endpoint(asio::ip::make_address("::1"), port));
    if (!causes.empty() || acceptors.empty())
        return rt::Error{"transport error: cannot listen (" +
                         (causes.empty() ? std::string("no loopback address") : causes) + ")"};
    return listener;
}

Listener::~Listener() { loop_.stop(); }

void Listener::serve(grpc::Server& server) {
    for (auto& acceptor : acceptors_) asio::co_spawn(loop_.executor(), accept(acceptor, server), asio::detached);
}

asio::awaitable<void> Listener::accept(asio::ip::tcp::acceptor& acceptor, grpc::Server& server) {
    for (;;) {
        std::error_code failed;
        auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, failed));
        if (failed == asio::error::no_descriptors || is_system_error(failed, ENFILE)) {
            // The connection waits in the backlog until a descriptor is free again.
            if (!short_of_descriptors_.exchange(true))
                console::out("accepting paused: out of file descriptors; resumes when some are free");
            asio::steady_timer pause(co_await asio::this_coro::executor, 250ms);
            co_await pause.async_wait(asio::use_awaitable);
            continue;
        }
        if (failed) continue;  // the connection failed before it was taken; take the next
        short_of_descriptors_ = false;
        // gRPC's transport takes the descriptor as it is, and expects what it makes of its
        // own sockets: non-blocking (a blocking read would hold a transport thread, and
        // every reply of the connection with it, until the client sends again), and
        // without Nagle's delay (a reply would wait for the client's delayed acknowledgement).
        socket.non_blocking(true, failed);
        if (!failed) socket.set_option(asio::ip::tcp::no_delay(true), failed);
        if (failed) continue;
        const int fd = socket.release(failed);
        if (failed) continue;
        auto owner = credentials_.owner(fd);
        if (!owner) console::out("cannot tell who connected: " + owner.error().text);
        const uid_t user = owner ? *owner : static_cast<uid_t>(-1);  // unknown: refused like a stranger
        if (const auto admitted = admit(fd, user); admitted != Admitted::Yes) {
            ::close(fd);
            if (admitted == Admitted::FirstRefused)
                console::out("connection refused: too many open connections (" +
                             std::string(may_call(user) ? "of this user" : "of other users") + ")");
            continue;
        }
        grpc::AddInsecureChannelFromFd(&server, fd);
    }
}

Listener::Admitted Listener::admit(int fd, uid_t owner) {
    std::lock_guard guard(lock_);
    std::size_t own = 0, foreign = 0;
    std::erase_if(connections_, [&](const auto& item) {
        const auto& [fd, connection] = item;
        if (socket_inode(fd) != connection.socket) return true;  // closed by the server since
        ++(may_call(connection.owner) ? own : foreign);
        return false;
    });
    if (may_call(owner) ? own < limits_.connections : foreign < limits_.foreign_connections) {
        connections_[fd] = {socket_inode(fd).value_or(0), owner, ++accepted_};
        full_ = false;
        return Admitted::Yes;
    }
    return std::exchange(full_, true) ? Admitted::Refused : Admitted::FirstRefused;
}

std::optional<Listener::Peer> Listener::peer(std::string_view name) const {
    constexpr std::string_view kPrefix = "fd:";
    if (!name.starts_with(kPrefix)) return std::nullopt;
    int fd = -1;
    const auto digits = name.substr(kPrefix.size());
    if (std::from_chars(digits.data(), digits.data() + digits.size(), fd).ec != std::errc{}) return std::nullopt;
    std::lock_guard guard(lock_);
    auto found = connections_.find(fd);
    if (found == connections_.end() || socket_inode(fd) != found->second.socket) return std::nullopt;
    return Peer{found->second.owner, found->second.number};
}

}  // namespace rpc
