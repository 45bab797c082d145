// Costs of the runtime's channels and of the stream fan-out, each as one round trip:
// from the send until every receiver has the value.

#include "block_on.hpp"
#include "rpc/stream_hub.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/latest.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace {

void wait_until(const std::atomic<std::uint64_t>& counter, std::uint64_t target) {
    while (counter.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

void LatestSendAndWake(benchmark::State& state) {
    rt::Runtime runtime(2);
    auto [sender, receiver] = rt::Latest<std::uint64_t>::make(0);
    std::atomic<std::uint64_t> seen = 0;
    runtime.spawn(
        [](rt::Latest<std::uint64_t>::Receiver receiver, std::atomic<std::uint64_t>& seen) -> asio::awaitable<void> {
            while (auto value = co_await receiver.changed()) seen.store(*value, std::memory_order_release);
        }(receiver, seen));
    std::uint64_t sent = 0;
    for (auto _ : state) {
        (void)sender.send(++sent);
        wait_until(seen, sent);
    }
}
BENCHMARK(LatestSendAndWake)->UseRealTime();

void BroadcastToSubscribers(benchmark::State& state) {
    const auto subscribers = static_cast<std::uint64_t>(state.range(0));
    rt::Runtime runtime(2);
    auto [sender, first] = rt::Broadcast<std::uint64_t>::make(32);
    std::atomic<std::uint64_t> received = 0;
    auto drain = [](rt::Broadcast<std::uint64_t>::Subscriber subscriber,
                    std::atomic<std::uint64_t>& received) -> asio::awaitable<void> {
        for (;;) {
            auto item = co_await subscriber.recv();
            if (std::holds_alternative<rt::Broadcast<std::uint64_t>::Closed>(item)) co_return;
            received.fetch_add(1, std::memory_order_release);
        }
    };
    runtime.spawn(drain(std::move(first), received));
    for (std::uint64_t i = 1; i < subscribers; ++i) runtime.spawn(drain(sender.subscribe(), received));
    std::uint64_t expected = 0;
    for (auto _ : state) {
        (void)sender.send(expected);
        expected += subscribers;
        wait_until(received, expected);
    }
}
BENCHMARK(BroadcastToSubscribers)->Arg(32)->UseRealTime();

// One message through a stream hub to streams each drained by a task of its own.
void PublishToStreams(benchmark::State& state) {
    const auto streams = static_cast<std::uint64_t>(state.range(0));
    rt::Runtime runtime(2);
    rpc::StreamHub hub(4, rpc::StreamBacklog::WhenFull::ReplaceNewest);
    std::atomic<std::uint64_t> received = 0;
    for (std::uint64_t i = 0; i < streams; ++i) {
        runtime.spawn([](std::shared_ptr<rpc::StreamBacklog> stream,
                         std::atomic<std::uint64_t>& received) -> asio::awaitable<void> {
            while (co_await stream->next()) received.fetch_add(1, std::memory_order_release);
        }(hub.open(), received));
    }
    const auto message = std::make_shared<const std::string>(64, 'x');  // about one encoded device list
    std::uint64_t expected = 0;
    for (auto _ : state) {
        hub.publish(message);
        expected += streams;
        wait_until(received, expected);
    }
}
BENCHMARK(PublishToStreams)->Arg(100)->UseRealTime();

}  // namespace
