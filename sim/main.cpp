// The complete service on simulated keyboards, with a control port on loopback through
// which any script plugs keyboards, switches them, pushes vendor reports and reads
// back the frames they received (one command line in, one answer line out; see
// simulator.hpp). Usage: qv-driver-sim [control-port], 3815 by default.

#include "grpc_server/server.hpp"
#include "qv_dev_manger/qv_dev_manger.hpp"
#include "runtime/console.hpp"
#include "simulator.hpp"

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <istream>

namespace {

asio::awaitable<void> control_session(asio::ip::tcp::socket socket, std::shared_ptr<sim::Simulator> simulator) {
    asio::streambuf input;
    std::error_code ec;
    for (;;) {
        co_await asio::async_read_until(socket, input, '\n', asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        std::istream stream(&input);
        std::string line;
        std::getline(stream, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto answer = simulator->command(line) + "\n";
        co_await asio::async_write(socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

asio::awaitable<void> control_server(rt::Runtime& runtime, asio::ip::tcp::acceptor acceptor, std::shared_ptr<sim::Simulator> simulator) {
    for (;;) {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        runtime.spawn(control_session(std::move(socket), simulator));
    }
}

}  // namespace

int main(int argc, char** argv) {
    rt::Runtime runtime;
    auto simulator = std::make_shared<sim::Simulator>();

    const auto port = static_cast<unsigned short>(argc > 1 ? std::stoi(argv[1]) : 3815);
    asio::ip::tcp::endpoint control(asio::ip::make_address("127.0.0.1"), port);
    std::error_code ec;
    asio::ip::tcp::acceptor acceptor(runtime.executor());
    acceptor.open(control.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(control, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        console::err("control port " + std::to_string(port) + ": " + ec.message());
        return 1;
    }
    console::out("control :: 127.0.0.1:" + std::to_string(port));
    runtime.spawn(control_server(runtime, std::move(acceptor), simulator));

    auto hid = std::make_shared<qv::HidApi>(simulator->hid_bus());
    auto manager = std::make_shared<qv::DevManager>(runtime, std::move(hid), simulator->usb_bus());
    return rpc::serve_driver(runtime, std::move(manager));
}
