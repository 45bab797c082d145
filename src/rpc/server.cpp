#include "rpc/server.hpp"

#include "contract/texts.hpp"
#include "runtime/console.hpp"

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <sys/resource.h>

#include <set>

namespace rpc {
namespace {

// Refuses calls of other users, with one line for each connection they make.
Admission same_user_only(std::shared_ptr<Listener> listener) {
    auto refused = std::make_shared<rt::Mutex<std::set<std::string>>>();
    return [listener, refused](const std::string& name) -> std::optional<grpc::Status> {
        const auto peer = listener->peer(name);
        if (peer && may_call(peer->user)) return std::nullopt;
        // By connection: a later connection may get the same descriptor, and so the same name.
        const auto connection = peer ? "connection " + std::to_string(peer->connection) : name;
        auto said = refused->lock();
        if (said->size() > 1024) said->clear();  // bounded, whatever a caller does
        if (said->insert(connection).second)
            console::out("refused the calls of " +
                         (peer ? "user " + std::to_string(peer->user) : std::string("an unknown user")) + " (" + name +
                         "): only the user running the service, and root, may call it");
        return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                            "only the user running the service, and root, may call it");
    };
}

}  // namespace

RunningServer::RunningServer(rt::Runtime& runtime, DriverService& service, std::shared_ptr<Listener> listener)
    : listener_(std::move(listener)),
      endpoint_(std::make_unique<Endpoint>(runtime, service.methods(), same_user_only(listener_))) {
    grpc::ServerBuilder builder;
    // Requests arrive uncompressed or not at all.
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
    builder.RegisterCallbackGenericService(endpoint_.get());
    server_ = builder.BuildAndStart();  // no port of its own: the listener hands it connections
    listener_->serve(*server_);
}

RunningServer::~RunningServer() { shutdown(); }

void RunningServer::wait() { server_->Wait(); }

void RunningServer::shutdown() { server_->Shutdown(std::chrono::system_clock::now()); }

Listener::Limits connection_limits() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return {};
    // Room for keyboards, the light sources, the runtime's own descriptors and a margin.
    constexpr rlim_t kReserve = 128;
    const auto room = files.rlim_cur > kReserve + 16 ? files.rlim_cur - kReserve : 16;
    return {static_cast<std::size_t>(room), std::min<std::size_t>(16, room / 4)};
}

int serve(rt::Runtime& runtime, std::shared_ptr<qv::DeviceManager> manager) {
    DriverService service(runtime, manager);
    auto listener = Listener::bind(runtime, kPort, connection_limits());
    // The address line comes first, also when binding failed.
    console::out(text::kAddress + (listener ? (*listener)->address() : std::string("[::1]:3814")));
    if (!listener) {
        console::out(text::kServerError + listener.error().text);
        return 1;
    }
    // Keyboards are opened only once the port is ours: a second instance leaves them alone.
    manager->start();
    RunningServer server(runtime, service, std::move(*listener));
    server.wait();
    console::out(text::kServerStopped);
    return 0;
}

}  // namespace rpc
