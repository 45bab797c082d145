#include "rpc/stream_hub.hpp"

#include "contract/texts.hpp"
#include "runtime/console.hpp"

namespace rpc {

std::shared_ptr<StreamBacklog> StreamHub::open() {
    auto stream = StreamBacklog::make(backlog_, when_full_);
    {
        std::lock_guard guard(lock_);
        streams_.push_back(stream);
    }
    opened_.notify_all();
    return stream;
}

void StreamHub::publish(const Encoded& message) {
    std::lock_guard guard(lock_);
    deliver(message);
}

void StreamHub::deliver(const Encoded& message) {
    std::erase_if(streams_, [&](const std::shared_ptr<StreamBacklog>& stream) {
        switch (stream->push(message)) {
            case StreamBacklog::Pushed::Queued:
            case StreamBacklog::Pushed::Replaced: return false;
            case StreamBacklog::Pushed::Closed:
                console::out(std::string(text::kSenderError) + text::kChannelClosed);
                return true;
            case StreamBacklog::Pushed::Overflowed:
                console::out("stream ended: its client fell " + std::to_string(backlog_) +
                             " messages behind (RESOURCE_EXHAUSTED; it may subscribe again)");
                return true;
        }
        return false;
    });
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
