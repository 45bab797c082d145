/*
 * Builds the table that maps each driver.DriverGrpc method path to a wrapper that decodes the
 * request and calls DriverService, then starts a grpc++ server with that table behind the generic
 * Endpoint. RunningServer owns both the endpoint and the server, and stops the server when it is
 * dropped. When any address cannot be bound, each address is probed again with a plain socket so
 * that the error can name the system's reason. serve_driver ties these steps together on the IPv6
 * and IPv4 loopback addresses.
 */
#include "grpc_server/server.hpp"

#include "runtime/console.hpp"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rpc {

namespace {

constexpr const char* kPrefix = "/driver.DriverGrpc/";

// grpc++ only says that binding failed; ask the system why, for the console line.
std::string bind_failure(const std::string& address) {
    // Splitting at the last colon handles IPv6 literals: "[::1]:3814" gives host "[::1]" and port
    // "3814", and the brackets are then stripped to "::1". With no colon at all, both parts become
    // the whole string, and getaddrinfo rejects it.
    auto colon = address.rfind(':');
    std::string host = address.substr(0, colon), port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Numeric-only lookups do no name resolution, so a host name also ends as "invalid address".
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return "invalid address";
    // Only the first result is probed; the list is freed on every return below.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> info(found, freeaddrinfo);
    int fd = socket(info->ai_family, info->ai_socktype, info->ai_protocol);
    if (fd < 0) return std::strerror(errno);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // as grpc++ does
    // An empty cause means the port can be bound now, and the caller leaves that address out of
    // its message.
    std::string cause = bind(fd, info->ai_addr, info->ai_addrlen) == 0 ? "" : std::strerror(errno);
    // The probe socket is closed at once, so the probe does not itself hold the port.
    close(fd);
    return cause;
}

}  // namespace

// Keys are kPrefix plus the method name, such as "/driver.DriverGrpc/sendMsg". Streaming entries
// take Empty and yield a message type. Only readMsg passes CallInfo on to the service.
MethodTable driver_methods(DriverService& service) {
    MethodTable methods;
    methods.emplace(std::string(kPrefix) + "watchDevList",
                    streaming<driver::Empty, driver::DeviceList>(
                        [&service](driver::Empty request) { return service.watch_dev_list(request); }));
    methods.emplace(std::string(kPrefix) + "sendMsg",
                    unary<driver::SendMsg, driver::SendMsgRes>(
                        [&service](driver::SendMsg request, CallInfo) { return service.send_msg(std::move(request)); }));
    methods.emplace(std::string(kPrefix) + "readMsg",
                    unary<driver::ReadMsg, driver::ReadMsgRes>([&service](driver::ReadMsg request, CallInfo call) {
                        return service.read_msg(std::move(request), std::move(call));
                    }));
    methods.emplace(std::string(kPrefix) + "setLightType",
                    unary<driver::SetLight, driver::Empty>(
                        [&service](driver::SetLight request, CallInfo) { return service.set_light_type(std::move(request)); }));
    methods.emplace(std::string(kPrefix) + "watchVender",
                    streaming<driver::Empty, driver::VenderRaw>(
                        [&service](driver::Empty request) { return service.watch_vender(request); }));
    methods.emplace(std::string(kPrefix) + "watchSystemInfo",
                    streaming<driver::Empty, driver::SystemInfo>(
                        [&service](driver::Empty request) { return service.watch_system_info(request); }));
    return methods;
}

// Members are destroyed in reverse order, so server_ goes before the endpoint_ it calls into.
RunningServer::RunningServer(std::unique_ptr<Endpoint> endpoint, std::unique_ptr<grpc::Server> server)
    : endpoint_(std::move(endpoint)), server_(std::move(server)) {}

// A moved-from object has a null server_, so its destructor, wait() and shutdown() do nothing.
RunningServer::RunningServer(RunningServer&&) noexcept = default;

RunningServer::~RunningServer() { shutdown(); }

void RunningServer::wait() {
    if (server_) server_->Wait();
}

void RunningServer::shutdown() {
    // The deadline is already reached, so grpc++ cancels calls still pending instead of waiting
    // for them.
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
}

int serve_driver(rt::Runtime& runtime, std::shared_ptr<qv::DevManager> manager) {
    DriverService service(runtime, std::move(manager));
    // Loopback only: the configuration application runs on this PC, and the methods
    // give raw command access to the keyboards.
    const std::string address = "[::1]:3814";
    console::out("addr :: " + address);
    // Both loopback forms share port 3814; if either one fails, the whole start fails.
    auto server = start_server(runtime, service, {address, "127.0.0.1:3814"});
    if (!server) {
        console::out("err ==== " + server.error().text);
        std::_Exit(1);  // tasks already running end with the process
    }
    // Blocks until the server shuts down; the server is stopped again when it leaves scope.
    server->wait();
    console::out("HHHHHHHHHHH");
    return 0;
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
    // grpc++ writes the bound port into each slot, which stays 0 for an address it could not bind.
    std::vector<int> bound(addresses.size(), 0);
    for (std::size_t i = 0; i < addresses.size(); ++i)
        builder.AddListeningPort(addresses[i], grpc::InsecureServerCredentials(), &bound[i]);
    // The endpoint must outlive the server, so it travels into RunningServer.
    builder.RegisterCallbackGenericService(endpoint.get());
    auto server = builder.BuildAndStart();

    // BuildAndStart can succeed with an address unbound, so both checks are needed. Example: if
    // another process holds [::1]:3814, the text is "transport error: cannot listen ([::1]:3814:
    // Address already in use)". If every probe now binds, the text says "unknown cause".
    if (!server || std::count(bound.begin(), bound.end(), 0) > 0) {
        std::string causes;
        for (const auto& address : addresses)
            if (auto cause = bind_failure(address); !cause.empty())
                causes += (causes.empty() ? "" : "; ") + address + ": " + cause;
        return rt::Error{"transport error: cannot listen (" + (causes.empty() ? std::string("unknown cause") : causes) + ")"};
    }
    return RunningServer(std::move(endpoint), std::move(server));
}

}  // namespace rpc
