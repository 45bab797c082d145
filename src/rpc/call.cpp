#include "rpc/call.hpp"

#include <asio/post.hpp>

namespace rpc {
namespace {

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

}  // namespace

void Call::start() {
    self_ = shared_from_this();
    StartRead(&request_);
}

void Call::OnReadDone(bool ok) {
    if (!ok) {
        finish(grpc::Status(grpc::StatusCode::INTERNAL, "missing request message"));
        return;
    }
    request_bytes_ = to_string(request_);
    request_.Clear();
    runtime_.spawn_detached(handler_(shared_from_this()));
}

// The library may run a reaction inline, on the thread that calls it: no lock of ours is
// ever held across a call into the reactor.
void Call::send_headers() {
    {
        std::lock_guard guard(lock_);
        if (finished_) return;
    }
    StartSendInitialMetadata();
}

asio::awaitable<bool> Call::write(Encoded message) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        [this](auto handler, Encoded message) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            auto executor = asio::get_associated_executor(*shared, runtime_.executor());
            auto complete = [shared, executor](bool ok) {
                asio::post(executor, [shared, ok]() mutable { std::move (*shared)(ok); });
            };
            bool over = false;
            {
                std::lock_guard guard(lock_);
                over = finished_ || cancelled_seen_;
                if (!over) {
                    pending_write_ = complete;
                    response_ = to_buffer(*message);
                }
            }
            if (over)
                complete(false);
            else
                StartWrite(&response_);
        },
        asio::use_awaitable, std::move(message));
}

void Call::OnWriteDone(bool ok) {
    std::function<void(bool)> complete;
    {
        std::lock_guard guard(lock_);
        complete = std::exchange(pending_write_, nullptr);
    }
    if (complete) complete(ok);
}

void Call::finish(const grpc::Status& status) {
    {
        std::lock_guard guard(lock_);
        if (std::exchange(finished_, true)) return;
    }
    Finish(status);
}

void Call::finish(Encoded response) {
    {
        std::lock_guard guard(lock_);
        if (std::exchange(finished_, true)) return;
        response_ = to_buffer(*response);
    }
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
}

void Call::on_cancel(std::function<void()> callback) {
    std::unique_lock guard(lock_);
    if (cancelled_seen_) {
        guard.unlock();
        callback();
        return;
    }
    cancelled_ = std::move(callback);
}

void Call::OnCancel() {
    std::function<void()> callback;
    {
        std::lock_guard guard(lock_);
        cancelled_seen_ = true;
        callback = std::exchange(cancelled_, nullptr);
    }
    if (callback) callback();
}

void Call::OnDone() {
    std::function<void(bool)> complete;
    std::function<void()> cancelled;
    std::shared_ptr<Call> self;
    {
        std::lock_guard guard(lock_);
        complete = std::exchange(pending_write_, nullptr);
        cancelled = std::exchange(cancelled_, nullptr);
        finished_ = true;
        self = std::move(self_);
    }
    if (complete) complete(false);
    if (cancelled) cancelled();
}

void RefusedCall::start(const grpc::Status& status) {
    self_ = shared_from_this();
    Finish(status);
}

}  // namespace rpc
