#pragma once

// The one dispatch point of driver.DriverGrpc. Requests arrive as raw bytes through the
// generic callback API, so that this layer, not the library, decides what an unknown
// method, an undecodable request or a caller of another user gets; handlers only ever
// see decoded requests of admitted callers.

#include "contract/texts.hpp"
#include "rpc/call.hpp"
#include "rpc/stream_hub.hpp"
#include "runtime/result.hpp"

#include <grpcpp/generic/async_generic_service.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

namespace rpc {

template <class Msg>
rt::Result<Msg> decode(const std::string& bytes) {
    Msg message;
    if (!message.ParseFromString(bytes))
        return rt::Error{std::string(text::kDecodeFailure) + "invalid " + std::string(Msg::descriptor()->full_name())};
    return message;
}

template <class Msg>
Encoded encode(const Msg& message) {
    return std::make_shared<const std::string>(message.SerializeAsString());
}

// A unary method: the encoded response, or the decode failure.
using UnaryMethod =
    std::function<asio::awaitable<rt::Result<Encoded>>(const std::string& request, const CallInfo& call)>;
// A streaming method: the stream's backlog, opened, or the decode failure.
using StreamMethod = std::function<rt::Result<std::shared_ptr<StreamBacklog>>(const std::string& request)>;
using Method = std::variant<UnaryMethod, StreamMethod>;
using MethodTable = std::map<std::string, Method, std::less<>>;

// `handler(Req, const CallInfo&)` -> awaitable<Res>
template <class Req, class Handler>
UnaryMethod unary(Handler handler) {
    return [handler](const std::string& bytes, const CallInfo& call) -> asio::awaitable<rt::Result<Encoded>> {
        auto request = decode<Req>(bytes);
        if (!request) co_return request.error();
        co_return encode(co_await handler(std::move(*request), call));
    };
}

// `open(Req)` -> the stream's backlog
template <class Req, class Open>
StreamMethod streaming(Open open) {
    return [open](const std::string& bytes) -> rt::Result<std::shared_ptr<StreamBacklog>> {
        auto request = decode<Req>(bytes);
        if (!request) return request.error();
        return open(std::move(*request));
    };
}

// Who may call: given the caller's peer, nothing to admit it, or the refusal.
using Admission = std::function<std::optional<grpc::Status>(const std::string& peer)>;

class Endpoint final : public grpc::CallbackGenericService {
public:
    Endpoint(rt::Runtime& runtime, MethodTable methods, Admission admission)
        : runtime_(runtime), methods_(std::move(methods)), admission_(std::move(admission)) {}

    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

private:
    rt::Runtime& runtime_;
    MethodTable methods_;
    Admission admission_;
};

}  // namespace rpc
