/*
 * Serves the simulator's loopback control port with Asio coroutines. serve_control binds an
 * acceptor on the given loop, and control_server accepts connections forever, spawning one
 * detached control_session for each. Each session reads newline-ended lines, passes each one to
 * Simulator::command and writes back the answer. Every session shares the one Simulator through a
 * shared_ptr.
 */
#include "control_port.hpp"

#include "simulator.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <istream>

namespace sim {
namespace {

// A command is short; a longer line ends the session rather than fill memory.
constexpr std::size_t kLongestLine = 4096;

asio::awaitable<void> control_session(asio::ip::tcp::socket socket, std::shared_ptr<Simulator> simulator) {
    // The streambuf's maximum size makes async_read_until fail with not_found once 4096 bytes
    // arrive without a newline, instead of growing.
    asio::streambuf input(kLongestLine);
    std::error_code ec;
    for (;;) {
        co_await asio::async_read_until(socket, input, '\n', asio::redirect_error(asio::use_awaitable, ec));
        // An overlong line gets one refusal line and the session ends, whatever that write's own
        // outcome.
        if (ec == asio::error::not_found) {
            std::string refusal = "err line too long\n";
            co_await asio::async_write(socket, asio::buffer(refusal), asio::redirect_error(asio::use_awaitable, ec));
            co_return;
        }
        if (ec) co_return;
        std::istream stream(&input);
        std::string line;
        // getline consumes through the newline, and any bytes read past it stay in input for the
        // next round.
        std::getline(stream, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto answer = simulator->command(line) + "\n";
        co_await asio::async_write(socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

asio::awaitable<void> control_server(asio::ip::tcp::acceptor acceptor, std::shared_ptr<Simulator> simulator) {
    for (;;) {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        asio::co_spawn(acceptor.get_executor(), control_session(std::move(socket), simulator), asio::detached);
    }
}

}  // namespace

rt::Result<std::monostate> serve_control(rt::Loop& loop, unsigned short port, std::shared_ptr<Simulator> simulator) {
    asio::ip::tcp::endpoint control(asio::ip::make_address("127.0.0.1"), port);
    std::error_code ec;
    asio::ip::tcp::acceptor acceptor(loop.executor());
    acceptor.open(control.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(control, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // Each step runs only if the previous one succeeded, so ec names the first failure.
    if (ec) return rt::Error{"control port " + std::to_string(port) + ": " + ec.message()};
    asio::co_spawn(loop.executor(), control_server(std::move(acceptor), std::move(simulator)), asio::detached);
    return std::monostate{};
}

std::optional<unsigned short> port_argument(const std::string& arg) {
    // Five digits at most keeps stoi within int range and stops it from throwing; 99999 passes
    // this test and is refused below.
    if (arg.empty() || arg.size() > 5 || arg.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const auto number = std::stoi(arg);
    if (number > 65535) return std::nullopt;
    return static_cast<unsigned short>(number);
}

}  // namespace sim
