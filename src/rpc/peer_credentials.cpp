/*
 * Finds the user id owning the client end of an accepted loopback TCP connection. owner reads both
 * ends' addresses, then under lock_ asks the kernel for an exact match on the client's socket,
 * through a netlink sock_diag socket opened once in the constructor. If that fails, it scans
 * /proc/net/tcp or /proc/net/tcp6 with owner_in_socket_table. The first successful fallback prints
 * one console line, and when both ways fail their reasons are joined into one error.
 */
#include "rpc/peer_credentials.hpp"

#include "runtime/console.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace rpc {
namespace {

// Reads errno, so it must be called right after the failing call, before anything else can change
// errno.
rt::Error system_error(const char* what) { return rt::Error{std::string(what) + ": " + std::strerror(errno)}; }

// Fills one end of an inet_diag socket id from a socket address.
void fill(const sockaddr_storage& address, __be16& port, __be32 (&ip)[4]) {
    // Ports and addresses are copied in network byte order, as inet_diag expects. An IPv4 address
    // fills only the first word; the rest stay zero from the request's initialisation.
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

// An address as the socket tables print it: the address's 32-bit words in the machine's
// order, in hex, then the port in hex.
std::string table_form(const sockaddr_storage& address) {
    char text[64];
    std::size_t length = 0;
    std::uint32_t words[4] = {};
    unsigned port = 0;
    std::size_t count = 1;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        std::memcpy(words, &v4.sin_addr, 4);
        port = ntohs(v4.sin_port);
    } else {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::memcpy(words, &v6.sin6_addr, 16);
        port = ntohs(v6.sin6_port);
        count = 4;
    }
    for (std::size_t i = 0; i < count; ++i)
        length += static_cast<std::size_t>(std::snprintf(text + length, sizeof text - length, "%08X", words[i]));
    std::snprintf(text + length, sizeof text - length, ":%04X", port);
    return text;
}

std::string read_file(const char* path) {
    // A file that cannot be opened gives empty text, which the scan reports as the connection not
    // being in the table.
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

rt::Result<uid_t> owner_in_socket_table(const std::string& tables, const sockaddr_storage& client,
                                        const sockaddr_storage& server) {
    const auto own = table_form(client), other = table_form(server);
    std::istringstream lines(tables);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        uid_t uid = 0;
        // Fields are read by position: slot, local and remote address, state, queues, timer,
        // retransmit count and uid. A line that does not yield all eight is skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        // Matching both ends picks the client's own row. The service's accepted socket appears
        // with the ends swapped, and its owner is the service's user.
        if (local == own && remote == other) return uid;
    }
    return rt::Error{"the connection is not in the kernel's socket table"};
}

PeerCredentials::PeerCredentials(Lookup lookup) {
    // With tables only, no netlink socket is opened, and failure_ makes every diagnostics attempt
    // fail at once, so owner goes straight to the tables.
    if (lookup == Lookup::SocketTablesOnly) {
        failure_ = "not asked";
        return;
    }
    // Opened once and kept, so later lookups need no new descriptor when descriptors run short.
    diagnostics_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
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

    // The lock covers the request and its answer on the shared socket, and said_fallback_.
    std::lock_guard guard(lock_);
    auto asked = ask_diagnostics(local, remote);
    if (asked) return asked;
    // The client's socket is in the table of its family, with our end as its other end.
    auto found = owner_in_socket_table(read_file(remote.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6"),
                                       remote, local);
    // The fallback line prints only once, and only when the tables did find the owner.
    if (found && !std::exchange(said_fallback_, true))
        console::out("socket diagnostics unavailable (" + asked.error().text +
                     "): telling who connected from the kernel's socket tables");
    if (found) return found;
    return rt::Error{asked.error().text + "; socket tables: " + found.error().text};
}

// With lock_ held.
rt::Result<uid_t> PeerCredentials::ask_diagnostics(const sockaddr_storage& local, const sockaddr_storage& remote) {
    if (diagnostics_ < 0) return rt::Error{failure_};
    // The client's socket: its source is our peer, its destination us.
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 query;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    // Asks for the client's socket in any TCP state, with the client as source and this service's
    // end as destination. With no cookie, the kernel matches by addresses and ports alone.
    request.query.sdiag_family = static_cast<__u8>(remote.ss_family);
    request.query.sdiag_protocol = IPPROTO_TCP;
    request.query.idiag_states = ~0u;
    fill(remote, request.query.id.idiag_sport, request.query.id.idiag_src);
    fill(local, request.query.id.idiag_dport, request.query.id.idiag_dst);
    request.query.id.idiag_cookie[0] = request.query.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    // A netlink address with no port set sends the request to the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diagnostics_, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return system_error("socket diagnostics");

    alignas(nlmsghdr) char answer[8192];
    const auto received = ::recv(diagnostics_, answer, sizeof answer, 0);
    if (received < 0) return system_error("socket diagnostics");
    // An exact lookup: one answer, the socket or an error.
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    // Only the first message is examined, and its declared length must fit within what arrived.
    if (received < static_cast<ssize_t>(sizeof(nlmsghdr)) || header->nlmsg_len > static_cast<std::size_t>(received))
        return rt::Error{"socket diagnostics: a short answer"};
    if (header->nlmsg_type == NLMSG_ERROR && header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        // The kernel reports the error as a negative errno, so it is negated for strerror.
        return rt::Error{std::string("socket diagnostics: ") + std::strerror(-error->error)};
    }
    if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY && header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return static_cast<uid_t>(static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid);
    return rt::Error{"socket diagnostics: the connection's other end is not on this host"};
}

}  // namespace rpc
