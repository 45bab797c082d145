#include "rpc/peer_credentials.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

// A listening loopback socket of `family` on a port of the kernel's choosing.
int listening(int family, sockaddr_storage& bound) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage address{};
    socklen_t size = 0;
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        size = sizeof v4;
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        size = sizeof v6;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    size = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
    return fd;
}

// Connects to `bound` from a child process that runs as `user` first (when it is not
// ours), and returns the accepted end.
int accepted_from(int server, const sockaddr_storage& bound, uid_t user) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (user != ::getuid() && ::setresuid(user, user, user) != 0) ::_exit(2);
        const int fd = ::socket(bound.ss_family, SOCK_STREAM, 0);
        const socklen_t size = bound.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&bound), size) != 0) ::_exit(3);
        char byte;
        (void)::read(fd, &byte, 1);  // until the parent has looked
        ::_exit(0);
    }
    const int fd = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    return fd;
}

}  // namespace

// Where socket diagnostics are missing, the kernel's socket tables tell who connected: the
// service's own user, and another user, over both families.
TEST(PeerCredentials, TheSocketTablesTellWhoConnected) {
    rpc::PeerCredentials tables(rpc::PeerCredentials::Lookup::SocketTablesOnly);
    std::vector<uid_t> users{::getuid()};
    if (::getuid() == 0) users.push_back(65534);  // another user: nobody
    for (const int family : {AF_INET, AF_INET6}) {
        sockaddr_storage bound{};
        const int server = listening(family, bound);
        if (server < 0) continue;  // no such family here
        for (const uid_t user : users) {
            SCOPED_TRACE(std::to_string(family) + " " + std::to_string(user));
            const int connection = accepted_from(server, bound, user);
            ASSERT_GE(connection, 0);
            auto owner = tables.owner(connection);
            ASSERT_TRUE(owner) << owner.error().text;
            EXPECT_EQ(*owner, user);
            ::close(connection);
            int status = 0;
            ::wait(&status);
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
        ::close(server);
    }
}

// The table line is the client's own socket: its local end is the client, its other end us.
TEST(PeerCredentials, TheClientsOwnSocketTellsAndAMissingOneSaysSo) {
    sockaddr_storage client{}, server{};
    auto& c = reinterpret_cast<sockaddr_in&>(client);
    c.sin_family = AF_INET;
    c.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    c.sin_port = htons(40000);
    auto& s = reinterpret_cast<sockaddr_in&>(server);
    s = c;
    s.sin_port = htons(3814);
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:9C40 0100007F:0EE6 01 00000000:00000000 00:00000000 00000000  1000        0 11 1\n"
        "   1: 0100007F:0EE6 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 12 1\n";
    auto owner = rpc::owner_in_socket_table(table, client, server);
    ASSERT_TRUE(owner);
    EXPECT_EQ(*owner, 1000u);  // the client's own socket, not the service's end
    c.sin_port = htons(40001);
    auto missing = rpc::owner_in_socket_table(table, client, server);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text.find("not in the kernel's socket table"), std::string::npos);
}
