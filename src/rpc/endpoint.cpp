#include "rpc/endpoint.hpp"

namespace rpc {

std::optional<grpc::Status> Endpoint::refusal(grpc::CallbackServerContext* context,
                                              const std::optional<std::string>& bytes) {
    if (auto refused = admission_(context->peer())) return refused;
    if (!bytes) return grpc::Status(grpc::StatusCode::INTERNAL, "missing request message");
    return std::nullopt;
}

grpc::ServerUnaryReactor* Endpoint::unary(grpc::CallbackServerContext* context, const char* method,
                                          const grpc::ByteBuffer* request, grpc::ByteBuffer* response,
                                          const UnaryMethod& handler) {
    auto bytes = request_bytes(*request);
    if (auto refused = refusal(context, bytes)) return RefusedCall<grpc::ServerUnaryReactor>::start(*refused);
    CallInfo info{std::string("/driver.DriverGrpc/") + method, context->peer(), {}};
    for (const auto& [key, value] : context->client_metadata())
        info.metadata.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    auto call = std::make_shared<UnaryCall>(std::move(info), std::move(*bytes), response);
    auto* reactor = call->start();
    handler(std::move(call));
    return reactor;
}

grpc::ServerWriteReactor<grpc::ByteBuffer>* Endpoint::stream(grpc::CallbackServerContext* context,
                                                             const grpc::ByteBuffer* request,
                                                             const StreamMethod& method) {
    auto bytes = request_bytes(*request);
    if (auto refused = refusal(context, bytes))
        return RefusedCall<grpc::ServerWriteReactor<grpc::ByteBuffer>>::start(*refused);
    auto call = std::make_shared<StreamCall>(method.hub->backlog(), method.hub->when_full());
    if (auto opened = method.open(*bytes, call); !opened)
        return RefusedCall<grpc::ServerWriteReactor<grpc::ByteBuffer>>::start(
            grpc::Status(grpc::StatusCode::INTERNAL, opened.error().text));
    return call->start();
}

}  // namespace rpc
