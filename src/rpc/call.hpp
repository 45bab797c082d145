#pragma once

// One gRPC call as a coroutine sees it. grpc++'s callback API drives a call through
// reactor callbacks on its own threads; this wrapper turns them into awaitable steps, so
// that a handler is one coroutine that owns its call from the request to the status.
//
// The trap: the reactor belongs to the library until OnDone, and no reactor method may be
// called after Finish. A call therefore finishes exactly once (later finishes are
// ignored), a write after the end completes at once with false, and the coroutine keeps
// the object alive through its shared pointer after the library has let go of it.

#include "rpc/stream_hub.hpp"
#include "runtime/runtime.hpp"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/byte_buffer.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace rpc {

struct CallInfo {
    std::string method;
    std::string peer;
    std::vector<std::pair<std::string, std::string>> metadata;  // as the client sent it
};

class Call final : public grpc::ServerGenericBidiReactor, public std::enable_shared_from_this<Call> {
public:
    using Handler = std::function<asio::awaitable<void>(std::shared_ptr<Call>)>;

    Call(rt::Runtime& runtime, CallInfo info, Handler handler)
        : runtime_(runtime), info_(std::move(info)), handler_(std::move(handler)) {}

    // Reads the request, then runs the handler on the runtime.
    void start();

    const CallInfo& info() const { return info_; }
    const std::string& request() const { return request_bytes_; }

    // Answers the call's headers now, before any message (a stream is open from then on).
    void send_headers();
    // One message; false once the call is over (the client went away, or it finished).
    asio::awaitable<bool> write(Encoded message);
    // The status; the response first, if given. Only the first finish counts.
    void finish(const grpc::Status& status);
    void finish(Encoded response);
    // Called once if the client cancels (or goes away) before the call finished.
    void on_cancel(std::function<void()> callback);

    void OnReadDone(bool ok) override;
    void OnSendInitialMetadataDone(bool) override {}
    void OnWriteDone(bool ok) override;
    void OnCancel() override;
    void OnDone() override;

private:
    rt::Runtime& runtime_;
    CallInfo info_;
    Handler handler_;
    grpc::ByteBuffer request_;
    std::string request_bytes_;

    std::mutex lock_;  // guards everything below
    grpc::ByteBuffer response_;
    std::function<void(bool)> pending_write_;
    std::function<void()> cancelled_;
    bool finished_ = false;
    bool cancelled_seen_ = false;
    std::shared_ptr<Call> self_;  // the library's hold, until OnDone
};

// A call that is refused before any handler runs.
class RefusedCall final : public grpc::ServerGenericBidiReactor, public std::enable_shared_from_this<RefusedCall> {
public:
    void start(const grpc::Status& status);
    void OnDone() override { self_.reset(); }

private:
    std::shared_ptr<RefusedCall> self_;  // the library's hold, until OnDone
};

}  // namespace rpc
