#include "grpc_server/server.hpp"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

namespace rpc {

namespace {
constexpr const char* kPrefix = "/driver.DriverGrpc/";
}

MethodTable driver_methods(DriverService& service) {
    MethodTable methods;
    methods.emplace(std::string(kPrefix) + "watchVender",
                    streaming<driver::Empty, driver::VenderRaw>(
                        [&service](driver::Empty request) { return service.watch_vender(request); }));
    methods.emplace(std::string(kPrefix) + "watchSystemInfo",
                    streaming<driver::Empty, driver::SystemInfo>(
                        [&service](driver::Empty request) { return service.watch_system_info(request); }));
    return methods;
}

RunningServer::RunningServer(std::unique_ptr<Endpoint> endpoint, std::unique_ptr<grpc::Server> server)
    : endpoint_(std::move(endpoint)), server_(std::move(server)) {}

RunningServer::RunningServer(RunningServer&&) noexcept = default;

RunningServer::~RunningServer() { shutdown(); }

void RunningServer::wait() {
    if (server_) server_->Wait();
}

void RunningServer::shutdown() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
}

rt::Result<RunningServer> start_server(rt::Runtime& runtime, DriverService& service,
                                       const std::vector<std::string>& addresses) {
    auto endpoint = std::make_unique<Endpoint>(runtime, driver_methods(service));
    grpc::ServerBuilder builder;
    // grpc++ shares a port with another process by default; a second instance must fail instead.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    // Requests arrive uncompressed or not at all.
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
    std::vector<int> bound(addresses.size(), 0);
    for (std::size_t i = 0; i < addresses.size(); ++i)
        builder.AddListeningPort(addresses[i], grpc::InsecureServerCredentials(), &bound[i]);
    builder.RegisterCallbackGenericService(endpoint.get());
    auto server = builder.BuildAndStart();

    std::string failed;
    for (std::size_t i = 0; i < addresses.size(); ++i)
        if (bound[i] == 0) failed += (failed.empty() ? "" : ", ") + addresses[i];
    if (!server || !failed.empty())
        return rt::Error{"bind error: cannot listen on " + (failed.empty() ? std::string("the given addresses") : failed) +
                         " (address in use or not available)"};
    return RunningServer(std::move(endpoint), std::move(server));
}

}  // namespace rpc
