// Costs of the hand-overs between owners, each as one round trip: a light value to a
// waiting owner's thread, a call to an interface's owner and back, and the stream
// fan-out's queueing.

#include "rpc/stream_hub.hpp"
#include "runtime/latest.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

void wait_until(const std::atomic<std::uint64_t>& counter, std::uint64_t target) {
    while (counter.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

// A value sent on a latest-value channel until a thread that sleeps on its own condition
// (as an interface's owner does) has taken it.
void LatestSendAndWake(benchmark::State& state) {
    rt::Latest<std::uint64_t> values(0);
    std::mutex lock;
    std::condition_variable changed;
    bool pending = false, stop = false;
    std::atomic<std::uint64_t> seen = 0;
    auto watch = values.watch([&] {
        {
            std::lock_guard guard(lock);
            pending = true;
        }
        changed.notify_one();
    });
    std::thread owner([&] {
        std::unique_lock guard(lock);
        for (;;) {
            changed.wait(guard, [&] { return pending || stop; });
            if (stop) return;
            pending = false;
            guard.unlock();
            if (auto value = watch.take()) seen.store(*value, std::memory_order_release);
            guard.lock();
        }
    });
    std::uint64_t sent = 0;
    for (auto _ : state) {
        values.send(++sent);
        wait_until(seen, sent);
    }
    {
        std::lock_guard guard(lock);
        stop = true;
    }
    changed.notify_one();
    owner.join();
}
BENCHMARK(LatestSendAndWake)->UseRealTime();

// One message queued to 100 streams (what the publisher's thread pays; the writes go out
// from the streams' own flushes).
class Sink final : public rpc::StreamSink {
public:
    rpc::Pushed push(const rpc::Encoded& message) override {
        std::lock_guard guard(lock_);
        auto pushed = queue_.push(message);
        (void)queue_.pop();
        return pushed;
    }
    void flush() override {}

private:
    std::mutex lock_;
    rpc::StreamQueue<rpc::Encoded> queue_{4, rpc::StreamPolicy::ReplaceNewest};
};

void PublishToStreams(benchmark::State& state) {
    rpc::StreamHub hub(4, rpc::StreamPolicy::ReplaceNewest);
    for (int i = 0; i < state.range(0); ++i) hub.open(std::make_shared<Sink>());
    const auto message = std::make_shared<const std::string>(64, 'x');  // about one encoded device list
    for (auto _ : state) hub.publish(message);
}
BENCHMARK(PublishToStreams)->Arg(100);

}  // namespace
