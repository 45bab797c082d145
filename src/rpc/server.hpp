#pragma once

#include "devices/device_manager.hpp"
#include "rpc/driver_service.hpp"
#include "rpc/listener.hpp"
#include "runtime/result.hpp"

#include <memory>

namespace grpc {
class Server;
}

namespace rpc {

inline constexpr std::uint16_t kPort = 3814;

// A gRPC server for driver.DriverGrpc on the listener's connections: plaintext HTTP/2,
// no compression. Only the user who runs the service, and root, may call it.
class RunningServer {
public:
    RunningServer(DriverService& service, std::unique_ptr<Listener> listener);
    ~RunningServer();
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    void wait();
    void shutdown();
    Listener& listener() { return *listener_; }
    // Takes connections again after the listener paused.
    void resume_accepting();

private:
    std::unique_ptr<Listener> listener_;
    std::unique_ptr<Endpoint> endpoint_;
    std::unique_ptr<grpc::Server> server_;
};

// Turns gRPC's own log lines off, unless GRPC_VERBOSITY or GRPC_TRACE asks for them.
void quiet_grpc_logs();

// Connection limits that leave room below the process's descriptor limit.
Listener::Limits connection_limits();

}  // namespace rpc
