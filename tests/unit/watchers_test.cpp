/*
 * Tests how send_to_watchers delivers a value to every bounded queue registered in a shared
 * WatcherList. One test closes one receiver. It checks that sending drops that sender from the
 * list, logs a single line across two sends, and still gives both values in order to the other
 * queues. The other test shows that delivery goes one queue at a time. Once a queue nobody reads
 * is full, a later send waits on it, and that holds up delivery to the stream that is still
 * reading.
 */
#include "block_on.hpp"
#include "console_capture.hpp"
#include "grpc_server/watchers.hpp"

#include <gtest/gtest.h>

#include <future>

using namespace std::chrono_literals;

namespace {

using List = rpc::WatcherList<int>;
using Queue = rt::BoundedQueue<int>;

}  // namespace

TEST(SendToWatchers, DropsAStreamWhoseClientIsGoneWithOneLine) {
    rt::Runtime runtime(2);
    ConsoleCapture console;
    auto list = std::make_shared<List>();
    auto [first_sender, first] = Queue::make(rpc::kStreamQueueCapacity);
    auto [gone_sender, gone] = Queue::make(rpc::kStreamQueueCapacity);
    auto [last_sender, last] = Queue::make(rpc::kStreamQueueCapacity);
    block_on(runtime, rpc::register_watcher(list, first_sender));
    block_on(runtime, rpc::register_watcher(list, gone_sender));
    block_on(runtime, rpc::register_watcher(list, last_sender));
    // Closing the receiving side makes the next send to gone_sender fail, and that failure is what
    // removes it from the list.
    gone.close();

    block_on(runtime, rpc::send_to_watchers(list, 1));
    block_on(runtime, rpc::send_to_watchers(list, 2));

    // Only one line appears across two sends because the first send removes the dead sender, so
    // the second send never reaches it.
    EXPECT_EQ(console.text(), "sender errrrr channel closed\n");
    EXPECT_EQ(list->senders.size(), 2u);
    for (auto* receiver : {&first, &last}) {
        EXPECT_EQ(block_on(runtime, receiver->recv()), std::optional<int>(1));
        EXPECT_EQ(block_on(runtime, receiver->recv()), std::optional<int>(2));
    }
}

TEST(SendToWatchers, AStreamThatStopsReadingHoldsUpLaterStreams) {
    rt::Runtime runtime(2);
    auto list = std::make_shared<List>();
    auto [stalled_sender, stalled] = Queue::make(rpc::kStreamQueueCapacity);
    auto [reader_sender, reader] = Queue::make(rpc::kStreamQueueCapacity);
    block_on(runtime, rpc::register_watcher(list, stalled_sender));
    block_on(runtime, rpc::register_watcher(list, reader_sender));

    // The reader is drained after each send, so only the stalled queue builds up values.
    for (int i = 1; i <= 4; ++i) {
        block_on(runtime, rpc::send_to_watchers(list, i));
        EXPECT_EQ(block_on(runtime, reader.recv()), std::optional<int>(i));
    }
    std::promise<void> fifth_done;
    // The fifth send is spawned on the runtime instead of run through block_on, so the test thread
    // can watch it stay unfinished. The promise is passed by reference and stays alive while the
    // test waits on its future.
    runtime.spawn([](std::shared_ptr<List> list, std::promise<void>& done) -> asio::awaitable<void> {
        co_await rpc::send_to_watchers(list, 5);
        done.set_value();
    }(list, fifth_done));

    auto fifth = fifth_done.get_future();
    EXPECT_EQ(fifth.wait_for(100ms), std::future_status::timeout);  // the stalled queue holds 4
    // Taking one value from the stalled queue frees a slot, which lets the waiting send move on to
    // the reader.
    EXPECT_EQ(block_on(runtime, stalled.recv()), std::optional<int>(1));
    EXPECT_EQ(block_on(runtime, reader.recv()), std::optional<int>(5));
    EXPECT_EQ(fifth.wait_for(5s), std::future_status::ready);
}
