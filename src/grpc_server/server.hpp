#pragma once

#include "grpc_server/driver_service.hpp"
#include "grpc_server/endpoint.hpp"
#include "runtime/result.hpp"

#include <string>
#include <vector>

namespace grpc {
class Server;
}

namespace rpc {

// The methods of driver.DriverGrpc that exist so far, by full path.
MethodTable driver_methods(DriverService& service);

// A started server; stops and joins when dropped.
class RunningServer {
public:
    RunningServer(std::unique_ptr<Endpoint> endpoint, std::unique_ptr<grpc::Server> server);
    ~RunningServer();
    RunningServer(RunningServer&&) noexcept;

    void wait();
    void shutdown();

private:
    std::unique_ptr<Endpoint> endpoint_;
    std::unique_ptr<grpc::Server> server_;
};

// The whole service on a device manager: builds DriverService, writes the address
// line, serves on loopback port 3814 until the process ends. Returns the exit status.
int serve_driver(rt::Runtime& runtime, std::shared_ptr<qv::DevManager> manager);

// Binds every address (plaintext HTTP/2, no compression, no port sharing) and starts
// serving; the error text tells what could not be bound.
rt::Result<RunningServer> start_server(rt::Runtime& runtime, DriverService& service,
                                       const std::vector<std::string>& addresses);

}  // namespace rpc
