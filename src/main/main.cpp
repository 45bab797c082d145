// The service: serves driver.DriverGrpc on loopback port 3814 until the process is
// ended from outside. It takes no arguments and reads no configuration.

#include "grpc_server/driver_service.hpp"
#include "grpc_server/server.hpp"
#include "runtime/console.hpp"
#include "runtime/runtime.hpp"

#include <cstdlib>
#include <exception>
#include <optional>

int main() {
    std::optional<rt::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception&) {
        console::err("Failed building the Runtime");
        return 1;
    }

    rpc::DriverService service(*runtime);

    // Loopback only: the configuration application runs on this PC, and the methods
    // give raw command access to the keyboards.
    const std::string address = "[::1]:3814";
    console::out("addr :: " + address);

    auto server = rpc::start_server(*runtime, service, {address, "127.0.0.1:3814"});
    if (!server) {
        console::out("err ==== " + server.error().text);
        std::_Exit(1);
    }
    server->wait();
    console::out("HHHHHHHHHHH");
    return 0;
}
