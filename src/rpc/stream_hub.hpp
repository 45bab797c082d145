#pragma once

#include "runtime/backlog.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace rpc {

// One encoded message, shared by every stream it goes to.
using Encoded = std::shared_ptr<const std::string>;
using StreamBacklog = rt::Backlog<Encoded>;

// The open streams of one kind. Publishing queues a message to every stream's own
// backlog and never waits, so a client that stops reading delays nobody else: for state
// (device list, system figures) its backlog keeps the newest full value in place of the
// last; for events (vendor reports) a full backlog ends that stream.
class StreamHub {
public:
    StreamHub(std::size_t backlog, StreamBacklog::WhenFull when_full) : backlog_(backlog), when_full_(when_full) {}

    // Opens a stream. `first`, when given, makes its first message under the hub's lock,
    // so that no publication falls between that message and the stream's opening.
    template <class First>
    std::shared_ptr<StreamBacklog> open(First first) {
        auto stream = StreamBacklog::make(backlog_, when_full_);
        {
            std::lock_guard guard(lock_);
            (void)stream->push(first());
            streams_.push_back(stream);
        }
        opened_.notify_all();
        return stream;
    }
    std::shared_ptr<StreamBacklog> open();

    // Queues a message to every open stream, in the order they were opened. A stream
    // whose client has gone is dropped here, with one line; one that overflowed, too.
    void publish(const Encoded& message);
    // The same, with the message made under the hub's lock (a snapshot that must not be
    // older than what a stream opened meanwhile got first).
    template <class Make>
    void publish_with(Make make) {
        std::lock_guard guard(lock_);
        deliver(make());
    }

    // Blocks until at least one stream is open; false when `stop` came first.
    bool wait_for_streams(std::stop_token stop);
    bool has_streams();

private:
    void deliver(const Encoded& message);  // with lock_ held

    std::size_t backlog_;
    StreamBacklog::WhenFull when_full_;
    std::mutex lock_;  // guards streams_ and orders publications
    std::condition_variable_any opened_;
    std::vector<std::shared_ptr<StreamBacklog>> streams_;
};

}  // namespace rpc
