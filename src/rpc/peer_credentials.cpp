#include "rpc/peer_credentials.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace rpc {
namespace {

rt::Error system_error(const char* what) { return rt::Error{std::string(what) + ": " + std::strerror(errno)}; }

// Fills one end of an inet_diag socket id from a socket address.
void fill(const sockaddr_storage& address, __be16& port, __be32 (&ip)[4]) {
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        port = v4.sin_port;
        std::memcpy(ip, &v4.sin_addr, sizeof v4.sin_addr);
    } else {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        port = v6.sin6_port;
        std::memcpy(ip, &v6.sin6_addr, sizeof v6.sin6_addr);
    }
}

}  // namespace

PeerCredentials::PeerCredentials() : diagnostics_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
    if (diagnostics_ < 0) failure_ = system_error("socket diagnostics").text;
}

PeerCredentials::~PeerCredentials() {
    if (diagnostics_ >= 0) ::close(diagnostics_);
}

rt::Result<uid_t> PeerCredentials::owner(int connection) {
    sockaddr_storage local{}, remote{};
    socklen_t local_size = sizeof local, remote_size = sizeof remote;
    if (::getsockname(connection, reinterpret_cast<sockaddr*>(&local), &local_size) != 0)
        return system_error("getsockname");
    if (::getpeername(connection, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0)
        return system_error("getpeername");

    // The client's socket: its source is our peer, its destination us.
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 query;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.query.sdiag_family = static_cast<__u8>(remote.ss_family);
    request.query.sdiag_protocol = IPPROTO_TCP;
    request.query.idiag_states = ~0u;
    fill(remote, request.query.id.idiag_sport, request.query.id.idiag_src);
    fill(local, request.query.id.idiag_dport, request.query.id.idiag_dst);
    request.query.id.idiag_cookie[0] = request.query.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    if (diagnostics_ < 0) return rt::Error{failure_};
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::lock_guard guard(lock_);
    if (::sendto(diagnostics_, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return system_error("socket diagnostics");

    alignas(nlmsghdr) char answer[8192];
    const auto received = ::recv(diagnostics_, answer, sizeof answer, 0);
    if (received < 0) return system_error("socket diagnostics");
    // An exact lookup: one answer, the socket or an error.
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (received < static_cast<ssize_t>(sizeof(nlmsghdr)) || header->nlmsg_len > static_cast<std::size_t>(received))
        return rt::Error{"socket diagnostics: a short answer"};
    if (header->nlmsg_type == NLMSG_ERROR && header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        return rt::Error{std::string("socket diagnostics: ") + std::strerror(-error->error)};
    }
    if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY && header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return static_cast<uid_t>(static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid);
    return rt::Error{"socket diagnostics: the connection's other end is not on this host"};
}

}  // namespace rpc
