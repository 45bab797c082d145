#pragma once

// The calls of the service as grpc++'s callback API drives them, with requests and
// responses as raw bytes (decoded here, so that this layer says what an undecodable
// request gets). A method only hands work on: a unary call's request goes to whoever does
// the work (an interface's owner, the device manager), and that thread answers; a
// stream's messages are written one at a time from its own queue, which publishers fill
// without waiting.
//
// The trap: the reactor belongs to the library until OnDone, and no reactor method may be
// called after Finish. A call therefore finishes exactly once (later answers are
// ignored), and keeps itself alive through its shared pointer until OnDone.

#include "rpc/stream_hub.hpp"
#include "runtime/census.hpp"
#include "runtime/result.hpp"

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rpc {

struct CallInfo {
    std::string method;
    std::string peer;
    std::vector<std::pair<std::string, std::string>> metadata;  // as the client sent it
};

// The request's bytes; nothing when the client sent no message.
std::optional<std::string> request_bytes(const grpc::ByteBuffer& request);

class UnaryCall final : public grpc::ServerUnaryReactor, public std::enable_shared_from_this<UnaryCall> {
public:
    // `response` is the library's, valid until the call finishes.
    UnaryCall(CallInfo info, std::string request, grpc::ByteBuffer* response)
        : info_(std::move(info)), request_(std::move(request)), response_(response) {}
    // The library holds the call until OnDone.
    grpc::ServerUnaryReactor* start();

    const CallInfo& info() const { return info_; }
    const std::string& request() const { return request_; }

    // From any thread: the response, or a status. Only the first counts.
    void answer(const Encoded& response);
    void fail(const grpc::Status& status);
    // The client went away (or the call is over): the work it asked for may be skipped.
    bool gone() const;

    void OnCancel() override;
    void OnDone() override;
    // Its reactions only finish the call and let go of it: they never wait, so the library
    // may run them on the thread that completes the call, without a hop to its executor.
    // (grpc++ marks its own trivial reactors so; the hook is its, not public API.)
    bool InternalInlineable() override { return true; }

private:
    CallInfo info_;
    std::string request_;
    std::optional<rt::Counted> counted_{rt::census().calls};  // until OnDone
    mutable std::mutex lock_;                                 // guards the fields below
    grpc::ByteBuffer* response_;
    bool finished_ = false;
    std::shared_ptr<UnaryCall> self_;  // the library's hold, until OnDone
};

class StreamCall final : public grpc::ServerWriteReactor<grpc::ByteBuffer>,
                         public StreamSink,
                         public std::enable_shared_from_this<StreamCall> {
public:
    StreamCall(std::size_t backlog, StreamPolicy when_full) : queue_(backlog, when_full) {}
    // After the stream was registered with its hub: the headers say that nothing
    // published from here on is missed, and the writes begin.
    grpc::ServerWriteReactor<grpc::ByteBuffer>* start();

    Pushed push(const Encoded& message) override;
    void flush() override;

    void OnWriteDone(bool ok) override;
    void OnCancel() override;
    void OnDone() override;

private:
    // With lock_ held: the next write to start, or the status to finish with.
    struct Next {
        bool write = false;
        std::optional<grpc::Status> finish;
    };
    Next next_step();
    void carry_out(Next next);

    std::optional<rt::Counted> counted_{rt::census().streams};  // until OnDone
    std::mutex lock_;                                           // guards the fields below
    StreamQueue<Encoded> queue_;
    grpc::ByteBuffer response_;
    bool writing_ = true;  // a write in flight; held until the headers are on their way
    bool closed_ = false;  // the client went away, or a write failed
    bool finished_ = false;
    std::shared_ptr<StreamCall> self_;  // the library's hold, until OnDone
};

// A call that is refused before any handler runs.
template <class Reactor>
class RefusedCall final : public Reactor, public std::enable_shared_from_this<RefusedCall<Reactor>> {
public:
    static Reactor* start(const grpc::Status& status) {
        auto call = std::make_shared<RefusedCall>();
        call->self_ = call;
        call->Finish(status);
        return call.get();
    }
    void OnDone() override { self_.reset(); }
    bool InternalInlineable() override { return true; }  // as UnaryCall's

private:
    std::shared_ptr<RefusedCall> self_;  // the library's hold, until OnDone
};

}  // namespace rpc
