#include "rpc/stream_hub.hpp"
#include "console_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

using rpc::Pushed;
using rpc::StreamPolicy;

rpc::Encoded message(int n) { return std::make_shared<const std::string>(std::to_string(n)); }

// A stream whose client reads only when the test says so: its queue is the one a real
// stream has, and `read` takes what a write would.
class Stream final : public rpc::StreamSink {
public:
    Stream(std::size_t backlog, StreamPolicy when_full) : queue_(backlog, when_full) {}

    Pushed push(const rpc::Encoded& message) override {
        std::lock_guard guard(lock_);
        if (gone_) return Pushed::Closed;
        return queue_.push(message);
    }
    void flush() override {}

    std::vector<std::string> read(std::size_t count) {
        std::lock_guard guard(lock_);
        std::vector<std::string> got;
        while (got.size() < count)
            if (auto next = queue_.pop())
                got.push_back(**next);
            else
                break;
        return got;
    }
    void leave() {
        std::lock_guard guard(lock_);
        gone_ = true;
    }
    bool overflowed() {
        std::lock_guard guard(lock_);
        return queue_.overflowed();
    }

private:
    std::mutex lock_;
    rpc::StreamQueue<rpc::Encoded> queue_;
    bool gone_ = false;
};

std::shared_ptr<Stream> open(rpc::StreamHub& hub) {
    auto stream = std::make_shared<Stream>(hub.backlog(), hub.when_full());
    hub.open(stream);
    return stream;
}

}  // namespace

TEST(StreamHub, AStreamThatStopsReadingHoldsNobodyUpAndKeepsTheNewestState) {
    rpc::StreamHub hub(4, StreamPolicy::ReplaceNewest);
    auto stalled = open(hub);
    auto reader = open(hub);
    for (int i = 1; i <= 10; ++i) {
        hub.publish(message(i));  // never waits
        EXPECT_EQ(reader->read(1), std::vector<std::string>{std::to_string(i)});
    }
    // Three old values and, in place of the fourth, the newest: a full list is never stale.
    EXPECT_EQ(stalled->read(5), (std::vector<std::string>{"1", "2", "3", "10"}));
}

TEST(StreamHub, AnEventStreamThatOverflowsEndsAloneWithOneLine) {
    ConsoleCapture console;
    rpc::StreamHub hub(3, StreamPolicy::End);
    auto stalled = open(hub);
    auto reader = open(hub);
    std::vector<std::string> read;
    for (int i = 1; i <= 5; ++i) {
        hub.publish(message(i));
        auto got = reader->read(1);
        read.insert(read.end(), got.begin(), got.end());
    }
    EXPECT_EQ(read, (std::vector<std::string>{"1", "2", "3", "4", "5"}));  // nothing lost for a reader
    EXPECT_TRUE(stalled->overflowed());
    EXPECT_TRUE(stalled->read(5).empty());  // ends at once, no stale events
    const auto text = console.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("RESOURCE_EXHAUSTED"), std::string::npos) << text;
}

TEST(StreamHub, AStreamWhoseClientWentIsDroppedAtTheNextMessageWithOneLine) {
    ConsoleCapture console;
    rpc::StreamHub hub(4, StreamPolicy::ReplaceNewest);
    auto first = open(hub);
    auto gone = open(hub);
    auto last = open(hub);
    gone->leave();
    EXPECT_EQ(console.text(), "");
    hub.publish(message(1));
    hub.publish(message(2));
    EXPECT_EQ(console.text(), "sender errrrr channel closed\n");
    for (auto* stream : {first.get(), last.get()}) EXPECT_EQ(stream->read(3), (std::vector<std::string>{"1", "2"}));
}

// A stream's first message and the hub's publications are ordered by one lock, so an
// update never falls between the snapshot a stream starts with and its registration.
TEST(StreamHub, AFirstMessageAndLaterPublicationsKeepTheirOrder) {
    rpc::StreamHub hub(64, StreamPolicy::ReplaceNewest);
    std::atomic<int> state = 0;
    std::jthread publisher([&](std::stop_token stop) {
        while (!stop.stop_requested()) hub.publish_with([&] { return message(++state); });
    });
    for (int round = 0; round < 50; ++round) {
        auto stream = std::make_shared<Stream>(64, StreamPolicy::ReplaceNewest);
        hub.open(stream, [&] { return message(state.load()); });
        std::vector<std::string> got;
        while (got.size() < 3) {
            auto more = stream->read(3 - got.size());
            got.insert(got.end(), more.begin(), more.end());
        }
        // Each message is newer than the one before: none is missing between the first and the next.
        EXPECT_EQ(std::stoi(got[1]), std::stoi(got[0]) + 1);
        EXPECT_EQ(std::stoi(got[2]), std::stoi(got[1]) + 1);
        stream->leave();
    }
}
