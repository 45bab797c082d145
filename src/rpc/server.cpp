#include "rpc/server.hpp"

#include "contract/texts.hpp"
#include "runtime/console.hpp"

#include <grpc/support/log.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <sys/resource.h>

#include <cstdlib>
#include <mutex>
#include <set>

namespace rpc {
namespace {

// Refuses calls of other users, with one line for each connection they make.
Admission same_user_only(const Listener& listener) {
    struct Refused {
        std::mutex lock;  // guards said
        std::set<std::string> said;
    };
    auto refused = std::make_shared<Refused>();
    return [&listener, refused](const std::string& name) -> std::optional<grpc::Status> {
        const auto peer = listener.peer(name);
        if (peer && peer->user && may_call(*peer->user)) return std::nullopt;
        // By connection: a later connection may get the same descriptor, and so the same name.
        const auto connection = peer ? "connection " + std::to_string(peer->connection) : name;
        std::string why = "only the user running the service, and root, may call it";
        if (!peer || !peer->user)
            why = "cannot tell who connected (" + (peer ? peer->unknown : std::string("an unknown connection")) +
                  "); " + why;
        std::lock_guard guard(refused->lock);
        if (refused->said.size() > 1024) refused->said.clear();  // bounded, whatever a caller does
        if (refused->said.insert(connection).second)
            console::out("refused the calls of " +
                         (peer && peer->user ? "user " + std::to_string(*peer->user) : std::string("an unknown user")) +
                         " (" + name + "): " + why);
        return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, why);
    };
}

}  // namespace

RunningServer::RunningServer(DriverService& service, std::unique_ptr<Listener> listener)
    : listener_(std::move(listener)),
      endpoint_(std::make_unique<Endpoint>(service.methods(), same_user_only(*listener_))) {
    grpc::ServerBuilder builder;
    builder.RegisterService(endpoint_.get());
    // Messages reach the service as they came: a compressed one is refused there, with the
    // text clients know (gRPC's own refusal, and its log line, would be for the algorithm).
    builder.AddChannelArgument(GRPC_ARG_ENABLE_PER_MESSAGE_DECOMPRESSION, 0);
    server_ = builder.BuildAndStart();  // no port of its own: the listener hands it connections
    listener_->serve(*server_);
}

// The server stops taking calls first, then the listener stops handing it connections;
// the server goes before the service it calls into.
RunningServer::~RunningServer() {
    shutdown();
    listener_.reset();
}

void RunningServer::wait() { server_->Wait(); }

void RunningServer::resume_accepting() { listener_->serve(*server_); }

void RunningServer::shutdown() { server_->Shutdown(std::chrono::system_clock::now()); }

Listener::Limits connection_limits() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return {};
    // Room for keyboards, the light sources, the runtime's own descriptors and a margin.
    constexpr rlim_t kReserve = 128;
    const auto room = files.rlim_cur > kReserve + 16 ? files.rlim_cur - kReserve : 16;
    return {static_cast<std::size_t>(room), std::min<std::size_t>(16, room / 4)};
}

void quiet_grpc_logs() {
    // gRPC's own log lines (a client's malformed or compressed request among them) would
    // let any client write to the service's error console. They stay off unless asked for.
    if (std::getenv("GRPC_VERBOSITY") || std::getenv("GRPC_TRACE")) return;
    gpr_set_log_function([](gpr_log_func_args*) {});
}

}  // namespace rpc
