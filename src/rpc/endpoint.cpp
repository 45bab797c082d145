#include "rpc/endpoint.hpp"

namespace rpc {

grpc::ServerGenericBidiReactor* Endpoint::CreateReactor(grpc::GenericCallbackServerContext* context) {
    if (auto refusal = admission_(context->peer())) {
        auto refused = std::make_shared<RefusedCall>();
        refused->start(*refusal);
        return refused.get();
    }
    auto found = methods_.find(context->method());
    if (found == methods_.end()) return grpc::CallbackGenericService::CreateReactor(context);  // UNIMPLEMENTED

    CallInfo info{context->method(), context->peer(), {}};
    for (const auto& [key, value] : context->client_metadata())
        info.metadata.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    if (auto* unary = std::get_if<UnaryMethod>(&found->second)) {
        auto call = std::make_shared<UnaryCall>(std::move(info), *unary);
        call->start();
        return call.get();
    }
    const auto& stream = std::get<StreamMethod>(found->second);
    auto call =
        std::make_shared<StreamCall>(std::move(info), stream.hub->backlog(), stream.hub->when_full(), stream.open);
    call->start();
    return call.get();
}

}  // namespace rpc
