/*
 * Keeps the open streams of one kind in opening order and fans each message out to them under one
 * lock, dropping any whose push reports Closed or Overflowed; writes start through `flush` only
 * after that lock is released.
 */
#include "rpc/stream_hub.hpp"

#include "contract/texts.hpp"
#include "runtime/console.hpp"

namespace rpc {

void StreamHub::open(std::shared_ptr<StreamSink> stream) {
    {
        std::lock_guard guard(lock_);
        streams_.push_back(std::move(stream));
    }
    // Notified after the lock is released, so a woken `wait_for_streams` can take it at once.
    opened_.notify_all();
}

void StreamHub::publish(const Encoded& message) {
    publish_with([&] { return message; });
}

std::vector<std::shared_ptr<StreamSink>> StreamHub::deliver(const Encoded& message) {
    std::erase_if(streams_, [&](const std::shared_ptr<StreamSink>& stream) {
        switch (stream->push(message)) {
            case Pushed::Queued:
            case Pushed::Replaced: return false;
            case Pushed::Closed: console::out(std::string(text::kSenderError) + text::kChannelClosed); return true;
            case Pushed::Overflowed:
                console::out("stream ended: its client fell " + std::to_string(backlog_) +
                             " messages behind (RESOURCE_EXHAUSTED; it may subscribe again)");
                return true;
        }
        return false;
    });
    // A copy of the remaining streams, so they can be flushed once the lock is gone; dropped
    // streams are never flushed.
    return streams_;
}

bool StreamHub::wait_for_streams(std::stop_token stop) {
    std::unique_lock guard(lock_);
    return opened_.wait(guard, stop, [&] { return !streams_.empty(); });
}

bool StreamHub::has_streams() {
    std::lock_guard guard(lock_);
    return !streams_.empty();
}

}  // namespace rpc
