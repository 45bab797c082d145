/*
 * Bridges gRPC's generic callback API to the runtime's coroutine handlers. CreateReactor looks up
 * the method name and builds a UnaryCall or StreamCall reactor. The reactor reads one request as
 * raw bytes, starts the handler's coroutine on the runtime and writes the encoded results back.
 * Each reactor holds a reference to itself until OnDone, and spawned tasks hold their own, so a
 * reactor outlives the call while they run.
 */
#include "grpc_server/endpoint.hpp"

#include <grpcpp/support/byte_buffer.h>

#include <mutex>

namespace rpc {
namespace {

// Joins the buffer's slices into one string; a buffer that cannot be dumped gives an empty string.
std::string to_string(const grpc::ByteBuffer& buffer) {
    std::vector<grpc::Slice> slices;
    std::string bytes;
    if (!buffer.Dump(&slices).ok()) return bytes;
    bytes.reserve(buffer.Length());
    for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    return bytes;
}

grpc::ByteBuffer to_buffer(const std::string& bytes) {
    grpc::Slice slice(bytes);
    return grpc::ByteBuffer(&slice, 1);
}

const grpc::Status kMissingRequest(grpc::StatusCode::INTERNAL, std::string(kDecodeFailure) + "missing request message");

// Reactors own themselves while the framework uses them (until OnDone) and are kept
// alive beyond that by the tasks that still refer to them; `finished_` tells those
// tasks that the call is over.
class UnaryCall final : public grpc::ServerGenericBidiReactor, public std::enable_shared_from_this<UnaryCall> {
public:
    UnaryCall(rt::Runtime& runtime, const UnaryMethod& method, CallInfo info)
        : runtime_(runtime), method_(method), info_(std::move(info)) {}

    // The self reference is taken before StartRead, so the reactor lives through every callback
    // that follows.
    void start() {
        self_ = shared_from_this();
        StartRead(&request_);
    }

    void OnReadDone(bool ok) override {
        // No request message arrived: the call ends INTERNAL and the handler is never called.
        if (!ok) return Finish(kMissingRequest);
        auto work = method_(to_string(request_), info_);
        if (!work) return Finish(grpc::Status(grpc::StatusCode::INTERNAL, work.error().text));
        // The handler's awaitable runs detached; its shared pointer keeps the reactor alive until
        // the response is written.
        runtime_.spawn_detached(respond(shared_from_this(), std::move(*work)));
    }

    void OnDone() override { self_.reset(); }

private:
    static asio::awaitable<void> respond(std::shared_ptr<UnaryCall> self, asio::awaitable<std::string> work) {
        std::string response;
        try {
            response = co_await std::move(work);
        } catch (const std::exception& e) {
            self->Finish(grpc::Status(grpc::StatusCode::INTERNAL, e.what()));
            // The call is finished with the exception's text before the exception goes on into the
            // detached task.
            throw;
        }
        self->response_ = to_buffer(response);
        self->StartWriteAndFinish(&self->response_, grpc::WriteOptions(), grpc::Status::OK);
    }

    rt::Runtime& runtime_;
    const UnaryMethod& method_;
    CallInfo info_;
    grpc::ByteBuffer request_, response_;
    std::shared_ptr<UnaryCall> self_;
};

class StreamCall final : public grpc::ServerGenericBidiReactor, public std::enable_shared_from_this<StreamCall> {
public:
    StreamCall(rt::Runtime& runtime, const StreamMethod& method) : runtime_(runtime), method_(method) {}

    void start() {
        self_ = shared_from_this();
        StartRead(&request_);
    }

    void OnReadDone(bool ok) override {
        if (!ok) return finish(kMissingRequest);
        auto opening = method_(to_string(request_));
        if (!opening) return finish(grpc::Status(grpc::StatusCode::INTERNAL, opening.error().text));
        runtime_.spawn_detached(open(shared_from_this(), std::move(*opening)));
    }

    // Pulls begin only after the stream is registered and the metadata sent; each successful write
    // starts the next pull, so at most one write is pending.
    void OnSendInitialMetadataDone(bool ok) override {
        if (ok) pull();
        else finish(grpc::Status::CANCELLED);
    }

    void OnWriteDone(bool ok) override {
        if (ok) pull();
        else finish(grpc::Status::CANCELLED);
    }

    // The client went away: the queue closes, so the feeder's next send fails.
    void OnCancel() override { finish(grpc::Status::CANCELLED); }

    void OnDone() override { self_.reset(); }

private:
    // A call that ended while the handler was registering gets its new stream closed instead of
    // stored, so its feeder stops.
    static asio::awaitable<void> open(std::shared_ptr<StreamCall> self, asio::awaitable<EncodedStream> opening) {
        auto stream = co_await std::move(opening);
        std::lock_guard lock(self->mutex_);
        if (self->finished_) {
            stream.close();
            co_return;
        }
        self->stream_ = std::move(stream);
        self->StartSendInitialMetadata();  // the call is answered once the stream is registered
    }

    void pull() { runtime_.spawn_detached(pull_one(shared_from_this())); }

    // Waits for the next message outside the lock; no message means the stream ended, and the call
    // finishes OK.
    static asio::awaitable<void> pull_one(std::shared_ptr<StreamCall> self) {
        auto next = co_await self->stream_->next();
        std::lock_guard lock(self->mutex_);
        if (self->finished_) co_return;
        if (!next) {
            self->finish_locked(grpc::Status::OK);
            co_return;
        }
        self->response_ = to_buffer(*next);
        self->StartWrite(&self->response_);
    }

    void finish(const grpc::Status& status) {
        std::lock_guard lock(mutex_);
        finish_locked(status);
    }

    // Cancel, a failed write and the end of the stream can race here; only the first closes the
    // stream and calls Finish.
    void finish_locked(const grpc::Status& status) {
        if (finished_) return;
        finished_ = true;
        if (stream_) stream_->close();
        Finish(status);
    }

    rt::Runtime& runtime_;
    const StreamMethod& method_;
    grpc::ByteBuffer request_, response_;
    std::mutex mutex_;  // guards finished_ and the setting of stream_
    bool finished_ = false;
    std::optional<EncodedStream> stream_;  // set once, before the first pull
    std::shared_ptr<StreamCall> self_;
};

}  // namespace

grpc::ServerGenericBidiReactor* Endpoint::CreateReactor(grpc::GenericCallbackServerContext* context) {
    auto found = methods_.find(context->method());
    if (found == methods_.end()) return grpc::CallbackGenericService::CreateReactor(context);  // UNIMPLEMENTED

    // Stream calls get no metadata; only unary calls copy the client metadata into CallInfo, along
    // with the method name.
    if (auto* method = std::get_if<StreamMethod>(&found->second)) {
        auto call = std::make_shared<StreamCall>(runtime_, *method);
        call->start();
        // The pointer handed to gRPC stays valid after `call` goes out of scope, because `start`
        // stored a self reference.
        return call.get();
    }
    CallInfo info{context->method(), {}};
    for (const auto& [key, value] : context->client_metadata())
        info.metadata.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    auto call = std::make_shared<UnaryCall>(runtime_, std::get<UnaryMethod>(found->second), std::move(info));
    call->start();
    return call.get();
}

}  // namespace rpc
