#include "rpc/call.hpp"

namespace rpc {
namespace {

grpc::ByteBuffer to_buffer(const std::string& bytes) {
    grpc::Slice slice(bytes);
    return grpc::ByteBuffer(&slice, 1);
}

}  // namespace

std::optional<std::string> request_bytes(const grpc::ByteBuffer& request) {
    if (!request.Valid()) return std::nullopt;
    std::vector<grpc::Slice> slices;
    std::string bytes;
    if (!request.Dump(&slices).ok()) return std::nullopt;
    bytes.reserve(request.Length());
    for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    return bytes;
}

// ---- Unary ----------------------------------------------------------------------------

grpc::ServerUnaryReactor* UnaryCall::start() {
    self_ = shared_from_this();
    return this;
}

// The library may run a reaction inline, on the thread that calls it: no lock of ours is
// ever held across a call into the reactor.
void UnaryCall::answer(const Encoded& response) {
    {
        std::lock_guard guard(lock_);
        if (std::exchange(finished_, true)) return;
        *response_ = to_buffer(*response);
    }
    Finish(grpc::Status::OK);
}

void UnaryCall::fail(const grpc::Status& status) {
    {
        std::lock_guard guard(lock_);
        if (std::exchange(finished_, true)) return;
    }
    Finish(status);
}

bool UnaryCall::gone() const {
    std::lock_guard guard(lock_);
    return finished_;
}

// The call ends now: whatever was asked for is skipped when its turn comes.
void UnaryCall::OnCancel() { fail(grpc::Status::CANCELLED); }

void UnaryCall::OnDone() {
    std::shared_ptr<UnaryCall> self;
    std::lock_guard guard(lock_);
    finished_ = true;
    counted_.reset();
    self = std::move(self_);
}

// ---- Stream ---------------------------------------------------------------------------

grpc::ServerWriteReactor<grpc::ByteBuffer>* StreamCall::start() {
    self_ = shared_from_this();
    StartSendInitialMetadata();
    Next next;
    {
        std::lock_guard guard(lock_);
        writing_ = false;
        next = next_step();
    }
    carry_out(std::move(next));
    return this;
}

Pushed StreamCall::push(const Encoded& message) {
    std::lock_guard guard(lock_);
    if (closed_ || finished_) return Pushed::Closed;
    return queue_.push(message);
}

void StreamCall::flush() {
    Next next;
    {
        std::lock_guard guard(lock_);
        next = next_step();
    }
    carry_out(std::move(next));
}

void StreamCall::OnWriteDone(bool ok) {
    Next next;
    {
        std::lock_guard guard(lock_);
        writing_ = false;
        if (!ok) closed_ = true;
        next = next_step();
    }
    carry_out(std::move(next));
}

void StreamCall::OnCancel() {
    Next next;
    {
        std::lock_guard guard(lock_);
        closed_ = true;
        next = next_step();
    }
    carry_out(std::move(next));
}

void StreamCall::OnDone() {
    std::shared_ptr<StreamCall> self;
    std::lock_guard guard(lock_);
    closed_ = finished_ = true;
    counted_.reset();
    self = std::move(self_);
}

// A stream ends when its client goes (CANCELLED) or when it fell too far behind
// (RESOURCE_EXHAUSTED: the client is told so, and may subscribe again); either once the
// write in flight is done.
StreamCall::Next StreamCall::next_step() {
    Next next;
    if (writing_ || finished_) return next;
    if (queue_.overflowed() || closed_) {
        finished_ = true;
        next.finish = queue_.overflowed()
                          ? grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                         "the stream fell too far behind and was ended; subscribe again")
                          : grpc::Status::CANCELLED;
        return next;
    }
    if (auto message = queue_.pop()) {
        response_ = to_buffer(**message);
        writing_ = next.write = true;
    }
    return next;
}

void StreamCall::carry_out(Next next) {
    if (next.write)
        StartWrite(&response_);
    else if (next.finish)
        Finish(*next.finish);
}

}  // namespace rpc
