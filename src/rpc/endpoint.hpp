#pragma once

// The one dispatch point of driver.DriverGrpc. Requests arrive as raw bytes (the
// generated service's raw callback methods), so that this layer, not the library,
// decides what an undecodable request or a caller of another user gets; handlers only
// ever see decoded requests of admitted callers. Methods it does not serve get
// UNIMPLEMENTED from the library.

#include "contract/texts.hpp"
#include "rpc/call.hpp"
#include "rpc/stream_hub.hpp"
#include "runtime/result.hpp"

#include "driver.grpc.pb.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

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
// Registers the stream with its hub, which queues its first message; fails when the
// request does not decode.
using StreamOpener = std::function<rt::Result<void>(const std::string& request, std::shared_ptr<StreamSink> stream)>;
struct StreamMethod {
    std::shared_ptr<StreamHub> hub;
    StreamOpener open;
};
struct Methods {
    StreamMethod watch_dev_list, watch_vender, watch_system_info;
    UnaryMethod send_msg, read_msg, set_light_type;
};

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
    return {hub, [open](const std::string& bytes, std::shared_ptr<StreamSink> stream) -> rt::Result<void> {
                auto request = decode<Req>(bytes);
                if (!request) return request.error();
                open(std::move(*request), std::move(stream));
                return {};
            }};
}

// Who may call: given the caller's peer, nothing to admit it, or the refusal.
using Admission = std::function<std::optional<grpc::Status>(const std::string& peer)>;

using RawService = driver::DriverGrpc::WithRawCallbackMethod_watchDevList<
    driver::DriverGrpc::WithRawCallbackMethod_watchVender<driver::DriverGrpc::WithRawCallbackMethod_watchSystemInfo<
        driver::DriverGrpc::WithRawCallbackMethod_sendMsg<driver::DriverGrpc::WithRawCallbackMethod_readMsg<
            driver::DriverGrpc::WithRawCallbackMethod_setLightType<driver::DriverGrpc::Service>>>>>>;

class Endpoint final : public RawService {
public:
    Endpoint(Methods methods, Admission admission) : methods_(std::move(methods)), admission_(std::move(admission)) {}

    grpc::ServerWriteReactor<grpc::ByteBuffer>* watchDevList(grpc::CallbackServerContext* context,
                                                             const grpc::ByteBuffer* request) override {
        return stream(context, request, methods_.watch_dev_list);
    }
    grpc::ServerWriteReactor<grpc::ByteBuffer>* watchVender(grpc::CallbackServerContext* context,
                                                            const grpc::ByteBuffer* request) override {
        return stream(context, request, methods_.watch_vender);
    }
    grpc::ServerWriteReactor<grpc::ByteBuffer>* watchSystemInfo(grpc::CallbackServerContext* context,
                                                                const grpc::ByteBuffer* request) override {
        return stream(context, request, methods_.watch_system_info);
    }
    grpc::ServerUnaryReactor* sendMsg(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                      grpc::ByteBuffer* response) override {
        return unary(context, "sendMsg", request, response, methods_.send_msg);
    }
    grpc::ServerUnaryReactor* readMsg(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                      grpc::ByteBuffer* response) override {
        return unary(context, "readMsg", request, response, methods_.read_msg);
    }
    grpc::ServerUnaryReactor* setLightType(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                           grpc::ByteBuffer* response) override {
        return unary(context, "setLightType", request, response, methods_.set_light_type);
    }

private:
    // Who may call, and whether the request is one this service takes; the refusal when not.
    std::optional<grpc::Status> refusal(grpc::CallbackServerContext* context, const std::optional<std::string>& bytes);
    grpc::ServerUnaryReactor* unary(grpc::CallbackServerContext* context, const char* method,
                                    const grpc::ByteBuffer* request, grpc::ByteBuffer* response,
                                    const UnaryMethod& handler);
    grpc::ServerWriteReactor<grpc::ByteBuffer>* stream(grpc::CallbackServerContext* context,
                                                       const grpc::ByteBuffer* request, const StreamMethod& method);

    Methods methods_;
    Admission admission_;
};

}  // namespace rpc
