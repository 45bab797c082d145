#include "rpc/stream_hub.hpp"
#include "block_on.hpp"
#include "console_capture.hpp"
#include "rpc/driver_service.hpp"

#include <gtest/gtest.h>

namespace {

using WhenFull = rpc::StreamBacklog::WhenFull;

rpc::Encoded message(int n) { return std::make_shared<const std::string>(std::to_string(n)); }

// Takes what a stream has pending, without waiting for more.
std::vector<std::string> drain(rt::Runtime& runtime, rpc::StreamBacklog& stream, std::size_t count) {
    std::vector<std::string> got;
    for (std::size_t i = 0; i < count; ++i) {
        auto next = block_on(runtime, stream.next());
        if (!next) break;
        got.push_back(**next);
    }
    return got;
}

}  // namespace

TEST(StreamHub, AStreamThatStopsReadingHoldsNobodyUpAndKeepsTheNewestState) {
    rt::Runtime runtime(2);
    rpc::StreamHub hub(4, WhenFull::ReplaceNewest);
    auto stalled = hub.open();
    auto reader = hub.open();
    for (int i = 1; i <= 10; ++i) {
        hub.publish(message(i));  // never waits
        EXPECT_EQ(drain(runtime, *reader, 1), std::vector<std::string>{std::to_string(i)});
    }
    // Three old values and, in place of the fourth, the newest: a full list is never stale.
    EXPECT_EQ(drain(runtime, *stalled, 4), (std::vector<std::string>{"1", "2", "3", "10"}));
}

TEST(StreamHub, AnEventStreamThatOverflowsEndsAloneWithOneLine) {
    rt::Runtime runtime(2);
    ConsoleCapture console;
    rpc::StreamHub hub(3, WhenFull::End);
    auto stalled = hub.open();
    auto reader = hub.open();
    std::vector<std::string> read;
    for (int i = 1; i <= 5; ++i) {
        hub.publish(message(i));
        auto got = drain(runtime, *reader, 1);
        read.insert(read.end(), got.begin(), got.end());
    }
    EXPECT_EQ(read, (std::vector<std::string>{"1", "2", "3", "4", "5"}));  // nothing lost for a reader
    EXPECT_TRUE(stalled->overflowed());
    EXPECT_EQ(block_on(runtime, stalled->next()), std::nullopt);  // ends at once, no stale events
    const auto text = console.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("RESOURCE_EXHAUSTED"), std::string::npos) << text;
}

TEST(StreamHub, AStreamWhoseClientWentIsDroppedAtTheNextMessageWithOneLine) {
    rt::Runtime runtime(2);
    ConsoleCapture console;
    rpc::StreamHub hub(4, WhenFull::ReplaceNewest);
    auto first = hub.open();
    auto gone = hub.open();
    auto last = hub.open();
    gone->close();
    EXPECT_EQ(console.text(), "");
    hub.publish(message(1));
    hub.publish(message(2));
    EXPECT_EQ(console.text(), "sender errrrr channel closed\n");
    for (auto* stream : {first.get(), last.get()})
        EXPECT_EQ(drain(runtime, *stream, 2), (std::vector<std::string>{"1", "2"}));
}

// A stream's first message and the hub's publications are ordered by one lock, so an
// update never falls between the snapshot a stream starts with and its registration.
TEST(StreamHub, AFirstMessageAndLaterPublicationsKeepTheirOrder) {
    rt::Runtime runtime(2);
    rpc::StreamHub hub(64, WhenFull::ReplaceNewest);
    std::atomic<int> state = 0;
    std::jthread publisher([&](std::stop_token stop) {
        while (!stop.stop_requested()) hub.publish_with([&] { return message(++state); });
    });
    for (int round = 0; round < 50; ++round) {
        auto stream = hub.open([&] { return message(state.load()); });
        auto got = drain(runtime, *stream, 3);
        ASSERT_EQ(got.size(), 3u);
        // Each message is newer than the one before: none is missing between the first and the next.
        EXPECT_EQ(std::stoi(got[1]), std::stoi(got[0]) + 1);
        EXPECT_EQ(std::stoi(got[2]), std::stoi(got[1]) + 1);
        stream->close();
    }
}

TEST(DeviceStreams, AForwarderThatFellBehindSendsAFreshChangeListAndGoesOn) {
    rt::Runtime runtime(2);
    qv::Registry registry;
    auto events = registry.subscribe();
    auto hub = std::make_shared<rpc::StreamHub>(64, WhenFull::ReplaceNewest);
    auto stream = hub->open();
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(registry.publish({qv::DevEvent::Kind::Remove, {}}));  // 8 beyond its history
    runtime.spawn(rpc::forward_device_events(std::move(events), registry, hub));

    driver::DeviceList update;
    auto first = block_on(runtime, stream->next());
    ASSERT_TRUE(first && update.ParseFromString(**first));
    EXPECT_EQ(update.type(), driver::Change);  // the lag names no event
    for (int i = 0; i < 32; ++i) {
        auto next = block_on(runtime, stream->next());
        ASSERT_TRUE(next && update.ParseFromString(**next));
        EXPECT_EQ(update.type(), driver::Remove);
    }
}
