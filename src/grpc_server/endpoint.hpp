#pragma once

// The transport side of driver.DriverGrpc: requests arrive as raw bytes through the
// generic callback API, so that this layer (not the library) decides what a malformed
// request or an unknown method answers. Handlers never see undecodable requests.

#include "grpc_server/watchers.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

#include <grpcpp/generic/async_generic_service.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace rpc {

inline constexpr const char* kDecodeFailure = "failed to decode Protobuf message: ";

struct CallInfo {
    std::string method;
    std::vector<std::pair<std::string, std::string>> metadata;  // as the client sent it
};

// Encoded messages of one open stream, pulled one at a time.
struct EncodedStream {
    std::function<asio::awaitable<std::optional<std::string>>()> next;  // nothing: the feeder is gone
    std::function<void()> close;                                        // the client is gone
};

// Both kinds decode the request first and give back the work to run, not yet started.
using UnaryMethod = std::function<rt::Result<asio::awaitable<std::string>>(const std::string&, const CallInfo&)>;
using StreamMethod = std::function<rt::Result<asio::awaitable<EncodedStream>>(const std::string&)>;
using Method = std::variant<UnaryMethod, StreamMethod>;
using MethodTable = std::map<std::string, Method, std::less<>>;

template <class Msg>
rt::Result<Msg> decode(const std::string& bytes) {
    Msg message;
    if (!message.ParseFromString(bytes))
        return rt::Error{std::string(kDecodeFailure) + "invalid " + std::string(Msg::descriptor()->full_name())};
    return message;
}

namespace detail {

template <class Res, class Handler, class Req>
asio::awaitable<std::string> run_unary(Handler handler, Req request, CallInfo info) {
    Res response = co_await handler(std::move(request), std::move(info));
    co_return response.SerializeAsString();
}

template <class Msg>
asio::awaitable<std::optional<std::string>> next_encoded(std::shared_ptr<StreamReceiver<Msg>> receiver) {
    auto message = co_await receiver->recv();
    if (!message) co_return std::nullopt;
    co_return message->SerializeAsString();
}

template <class Msg, class Handler, class Req>
asio::awaitable<EncodedStream> run_stream(Handler handler, Req request) {
    auto receiver = std::make_shared<StreamReceiver<Msg>>(co_await handler(std::move(request)));
    co_return EncodedStream{[receiver] { return next_encoded<Msg>(receiver); }, [receiver] { receiver->close(); }};
}

}  // namespace detail

// `handler(Req, CallInfo)` -> awaitable<Res>
template <class Req, class Res, class Handler>
UnaryMethod unary(Handler handler) {
    return [handler](const std::string& bytes, const CallInfo& info) -> rt::Result<asio::awaitable<std::string>> {
        auto request = decode<Req>(bytes);
        if (!request) return request.error();
        return detail::run_unary<Res>(handler, std::move(*request), info);
    };
}

// `handler(Req)` -> awaitable<StreamReceiver<Msg>>
template <class Req, class Msg, class Handler>
StreamMethod streaming(Handler handler) {
    return [handler](const std::string& bytes) -> rt::Result<asio::awaitable<EncodedStream>> {
        auto request = decode<Req>(bytes);
        if (!request) return request.error();
        return detail::run_stream<Msg>(handler, std::move(*request));
    };
}

class Endpoint final : public grpc::CallbackGenericService {
public:
    Endpoint(rt::Runtime& runtime, MethodTable methods) : runtime_(runtime), methods_(std::move(methods)) {}

    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

private:
    rt::Runtime& runtime_;
    MethodTable methods_;
};

}  // namespace rpc
