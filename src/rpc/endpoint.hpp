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
#include <optional>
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

// Where a unary method's response goes, from whichever thread did the work.
template <class Res>
class Reply {
public:
    explicit Reply(std::shared_ptr<UnaryCall> call) : call_(std::move(call)) {}
    void operator()(const Res& response) const { call_->answer(encode(response)); }
    // The client went away: the work may be skipped.
    bool gone() const { return call_->gone(); }
    const CallInfo& call() const { return call_->info(); }

private:
    std::shared_ptr<UnaryCall> call_;
};

using UnaryMethod = std::function<void(std::shared_ptr<UnaryCall>)>;
struct StreamMethod {
    std::shared_ptr<StreamHub> hub;
    StreamCall::Opener open;
};
using Method = std::variant<UnaryMethod, StreamMethod>;
using MethodTable = std::map<std::string, Method, std::less<>>;

// `handler(Req, Reply<Res>)`, on gRPC's thread: it hands the work on, and whoever does
// it answers.
template <class Req, class Res, class Handler>
UnaryMethod unary(Handler handler) {
    return [handler](std::shared_ptr<UnaryCall> call) {
        auto request = decode<Req>(call->request());
        if (!request) {
            call->fail(grpc::Status(grpc::StatusCode::INTERNAL, request.error().text));
            return;
        }
        handler(std::move(*request), Reply<Res>(std::move(call)));
    };
}

// `open(Req, stream)` registers the stream with `hub`.
template <class Req, class Open>
StreamMethod streaming(std::shared_ptr<StreamHub> hub, Open open) {
    return {hub, [open](std::shared_ptr<StreamCall> call) -> rt::Result<void> {
                auto request = decode<Req>(call->request());
                if (!request) return request.error();
                open(std::move(*request), std::move(call));
                return {};
            }};
}

// Who may call: given the caller's peer, nothing to admit it, or the refusal.
using Admission = std::function<std::optional<grpc::Status>(const std::string& peer)>;

class Endpoint final : public grpc::CallbackGenericService {
public:
    Endpoint(MethodTable methods, Admission admission)
        : methods_(std::move(methods)), admission_(std::move(admission)) {}

    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

private:
    MethodTable methods_;
    Admission admission_;
};

}  // namespace rpc
