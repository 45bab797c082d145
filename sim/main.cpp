// The complete service on simulated keyboards, with a control port on loopback through
// which any script plugs keyboards, switches them, pushes vendor reports and reads
// back the frames they received (one command line in, one answer line out; see the
// README). Usage: qv-driver-sim [--trace] [control-port], 3815 by default. It reads the
// device table files, traces HID transfers and follows the user's session as the service
// does.

#include "audio/music_source.hpp"
#include "devices/device_manager.hpp"
#include "discovery/device_tables.hpp"
#include "hid/tracing_backend.hpp"
#include "host/host.hpp"
#include "runtime/console.hpp"
#include "runtime/loop.hpp"
#include "screen/screen_source.hpp"
#include "simulator.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cstdio>
#include <cstdlib>
#include <istream>

namespace {

// A command is short; a longer line ends the session rather than fill memory.
constexpr std::size_t kLongestLine = 4096;

asio::awaitable<void> control_session(asio::ip::tcp::socket socket, std::shared_ptr<sim::Simulator> simulator) {
    asio::streambuf input(kLongestLine);
    std::error_code ec;
    for (;;) {
        co_await asio::async_read_until(socket, input, '\n', asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::not_found) {
            std::string refusal = "err line too long\n";
            co_await asio::async_write(socket, asio::buffer(refusal), asio::redirect_error(asio::use_awaitable, ec));
            co_return;
        }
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

asio::awaitable<void> control_server(asio::ip::tcp::acceptor acceptor, std::shared_ptr<sim::Simulator> simulator) {
    for (;;) {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        asio::co_spawn(acceptor.get_executor(), control_session(std::move(socket), simulator), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool trace = qv::trace_switch_on(std::getenv("QV_DRIVER_TRACE"));
    unsigned short port = 3815;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--trace")
            trace = true;
        else if (!arg.empty() && arg.size() <= 5 && arg.find_first_not_of("0123456789") == std::string::npos &&
                 std::stoi(arg) <= 65535)
            port = static_cast<unsigned short>(std::stoi(arg));
        else {
            console::err("usage: qv-driver-sim [--trace] [control-port]");
            return 2;
        }
    }
    // The control port has a thread of its own (its sessions are coroutines on it).
    rt::Loop control_loop("qv-sim-control");
    auto simulator = std::make_shared<sim::Simulator>();

    asio::ip::tcp::endpoint control(asio::ip::make_address("127.0.0.1"), port);
    std::error_code ec;
    asio::ip::tcp::acceptor acceptor(control_loop.executor());
    acceptor.open(control.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(control, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        console::err("control port " + std::to_string(port) + ": " + ec.message());
        return 1;
    }
    console::out("control :: 127.0.0.1:" + std::to_string(port));
    asio::co_spawn(control_loop.executor(), control_server(std::move(acceptor), simulator), asio::detached);

    std::shared_ptr<qv::HidBackend> backend = simulator->hid_bus();
    if (trace) backend = qv::make_tracing_backend(std::move(backend));
    auto hid = std::make_shared<qv::HidAccess>(std::move(backend));
    auto table = std::make_shared<const qv::SupportTable>(
        qv::table_in_force(qv::default_table_locations(), [](std::string_view line) { console::err(line); }));
    qv::LightSources light{std::make_shared<audio::MusicSource>(audio::make_pulse_host()),
                           std::make_shared<screen::ScreenSource>(screen::make_display_server_for_session())};
    auto manager =
        std::make_shared<qv::DeviceManager>(std::move(hid), simulator->usb_bus(), std::move(table), std::move(light));
    host::Options options;
    options.handed_sockets = host::sockets_from_systemd();
    return host::run(std::move(manager), options);
}
