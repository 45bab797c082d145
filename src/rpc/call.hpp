#pragma once

// The calls of the service as grpc++'s callback API drives them. A reaction only hands
// work on: a unary call's request goes to whoever does the work (an interface's owner,
// the device manager), and that thread answers; a stream's messages are written one at a
// time from its own queue, which publishers fill without waiting.
//
// The trap: the reactor belongs to the library until OnDone, and no reactor method may be
// called after Finish. A call therefore finishes exactly once (later answers are
// ignored), and keeps itself alive through its shared pointer until OnDone.

#include "rpc/stream_hub.hpp"
#include "runtime/census.hpp"
#include "runtime/result.hpp"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/byte_buffer.h>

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

// Reads a call's one request, then hands it to `on_request` on gRPC's thread.
class CallBase : public grpc::ServerGenericBidiReactor {
public:
    explicit CallBase(CallInfo info) : info_(std::move(info)) {}
    const CallInfo& info() const { return info_; }
    const std::string& request() const { return request_bytes_; }

protected:
    void read_request() { StartRead(&request_); }
    // The request's bytes, or nothing when the client sent none.
    bool take_request(bool ok);

private:
    CallInfo info_;
    grpc::ByteBuffer request_;
    std::string request_bytes_;
};

class UnaryCall final : public CallBase, public std::enable_shared_from_this<UnaryCall> {
public:
    using Handler = std::function<void(std::shared_ptr<UnaryCall>)>;

    UnaryCall(CallInfo info, Handler handler) : CallBase(std::move(info)), handler_(std::move(handler)) {}
    void start();

    // From any thread: the response, or a status. Only the first counts.
    void answer(const Encoded& response);
    void fail(const grpc::Status& status);
    // The client went away (or the call is over): the work it asked for may be skipped.
    bool gone() const;

    void OnReadDone(bool ok) override;
    void OnCancel() override;
    void OnDone() override;

private:
    bool take_finish();

    Handler handler_;
    std::optional<rt::Counted> counted_{rt::census().calls};  // until OnDone
    mutable std::mutex lock_;                                 // guards the fields below
    grpc::ByteBuffer response_;
    bool finished_ = false;
    std::shared_ptr<UnaryCall> self_;  // the library's hold, until OnDone
};

class StreamCall final : public CallBase, public StreamSink, public std::enable_shared_from_this<StreamCall> {
public:
    // Registers the stream with its hub (which pushes its first message); fails when the
    // request does not decode.
    using Opener = std::function<rt::Result<void>(std::shared_ptr<StreamCall>)>;

    StreamCall(CallInfo info, std::size_t backlog, StreamPolicy when_full, Opener opener)
        : CallBase(std::move(info)), opener_(std::move(opener)), queue_(backlog, when_full) {}
    void start();

    Pushed push(const Encoded& message) override;
    void flush() override;

    void OnReadDone(bool ok) override;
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

    Opener opener_;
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
class RefusedCall final : public grpc::ServerGenericBidiReactor, public std::enable_shared_from_this<RefusedCall> {
public:
    void start(const grpc::Status& status);
    void OnDone() override { self_.reset(); }

private:
    std::shared_ptr<RefusedCall> self_;  // the library's hold, until OnDone
};

}  // namespace rpc
