#pragma once

#include "rpc/stream_queue.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace rpc {

// One encoded message, shared by every stream it goes to.
using Encoded = std::shared_ptr<const std::string>;
using StreamPolicy = StreamQueue<Encoded>::WhenFull;
using Pushed = StreamQueue<Encoded>::Pushed;

// An open stream as a hub sees it. `push` queues under the hub's lock and never calls
// into the transport; `flush`, called after the hub let go of its lock, starts a write.
class StreamSink {
public:
    virtual ~StreamSink() = default;
    virtual Pushed push(const Encoded& message) = 0;
    virtual void flush() = 0;
};

// The open streams of one kind. Publishing queues a message to every stream's own queue
// and never waits, so a client that stops reading delays nobody else: for state (device
// list, system figures) its queue keeps the newest full value in place of the last; for
// events (vendor reports) a full queue ends that stream.
class StreamHub {
public:
    StreamHub(std::size_t backlog, StreamPolicy when_full) : backlog_(backlog), when_full_(when_full) {}

    std::size_t backlog() const { return backlog_; }
    StreamPolicy when_full() const { return when_full_; }

    // Opens a stream. `first` makes its first message under the hub's lock, so that no
    // publication falls between that message and the stream's opening.
    template <class First>
    void open(std::shared_ptr<StreamSink> stream, First first) {
        {
            std::lock_guard guard(lock_);
            (void)stream->push(first());
            streams_.push_back(stream);
        }
        opened_.notify_all();
        stream->flush();
    }
    void open(std::shared_ptr<StreamSink> stream);

    // Queues a message to every open stream, in the order they were opened. A stream
    // whose client has gone is dropped here, with one line; one that overflowed, too.
    void publish(const Encoded& message);
    // The same, with the message made under the hub's lock (a snapshot that must not be
    // older than what a stream opened meanwhile got first).
    template <class Make>
    void publish_with(Make make) {
        std::vector<std::shared_ptr<StreamSink>> streams;
        {
            std::lock_guard guard(lock_);
            streams = deliver(make());
        }
        for (const auto& stream : streams) stream->flush();
    }

    // Blocks until at least one stream is open; false when `stop` came first.
    bool wait_for_streams(std::stop_token stop);
    bool has_streams();

private:
    // With lock_ held; the streams to flush once it is released.
    std::vector<std::shared_ptr<StreamSink>> deliver(const Encoded& message);

    std::size_t backlog_;
    StreamPolicy when_full_;
    std::mutex lock_;  // guards streams_ and orders publications
    std::condition_variable_any opened_;
    std::vector<std::shared_ptr<StreamSink>> streams_;
};

}  // namespace rpc
