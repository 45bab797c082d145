#include "rpc/endpoint.hpp"

#include "runtime/console.hpp"

namespace rpc {
namespace {

asio::awaitable<void> serve_unary(std::shared_ptr<Call> call, const UnaryMethod& method) {
    auto response = co_await method(call->request(), call->info());
    if (!response)
        call->finish(grpc::Status(grpc::StatusCode::INTERNAL, response.error().text));
    else
        call->finish(std::move(*response));
}

// A stream is a loop: the next message of its backlog, written, until the client goes,
// a write fails, or the backlog ends (overflowed: the client is told so and may
// subscribe again).
asio::awaitable<void> serve_stream(std::shared_ptr<Call> call, const StreamMethod& method) {
    auto opened = method(call->request());
    if (!opened) {
        call->finish(grpc::Status(grpc::StatusCode::INTERNAL, opened.error().text));
        co_return;
    }
    auto backlog = std::move(*opened);
    call->on_cancel([backlog] { backlog->close(); });
    call->send_headers();  // the call is answered once the stream is registered
    while (auto message = co_await backlog->next()) {
        if (!co_await call->write(std::move(*message))) break;
    }
    backlog->close();
    if (backlog->overflowed())
        call->finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                  "the stream fell too far behind and was ended; subscribe again"));
    else
        call->finish(grpc::Status::CANCELLED);
}

}  // namespace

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
    const Method& method = found->second;
    auto call = std::make_shared<Call>(runtime_, std::move(info), [&method](std::shared_ptr<Call> call) {
        if (auto* unary = std::get_if<UnaryMethod>(&method)) return serve_unary(std::move(call), *unary);
        return serve_stream(std::move(call), std::get<StreamMethod>(method));
    });
    call->start();
    return call.get();
}

}  // namespace rpc
