#include "block_on.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/bounded_queue.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/latest.hpp"
#include "runtime/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Something a task owns, to see when the task is dropped.
struct Owned {
    explicit Owned(std::shared_ptr<std::atomic<bool>> flag) : flag(std::move(flag)) {}
    Owned(Owned&& other) noexcept : flag(std::move(other.flag)) {}
    ~Owned() {
        if (flag) *flag = true;
    }
    std::shared_ptr<std::atomic<bool>> flag;
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

}  // namespace

TEST(Broadcast, SubscriberMoreThanCapacityBehindIsToldItLagged) {
    rt::Runtime runtime(2);
    auto [sender, subscriber] = rt::Broadcast<int>::make(32);
    for (int i = 0; i < 33; ++i) ASSERT_TRUE(sender.send(i));

    auto first = block_on(runtime, subscriber.recv());
    ASSERT_TRUE(std::holds_alternative<rt::Broadcast<int>::Lagged>(first));
    EXPECT_EQ(std::get<rt::Broadcast<int>::Lagged>(first).missed, 1u);
    // Then the oldest value still kept, and on in order.
    EXPECT_EQ(std::get<int>(block_on(runtime, subscriber.recv())), 1);
    EXPECT_EQ(std::get<int>(block_on(runtime, subscriber.recv())), 2);
}

TEST(Broadcast, SubscribersSeeOnlyLaterValuesAndTheEnd) {
    rt::Runtime runtime(2);
    auto [sender, first] = rt::Broadcast<int>::make(32);
    ASSERT_TRUE(sender.send(1));
    auto late = sender.subscribe();
    ASSERT_TRUE(sender.send(2));

    EXPECT_EQ(std::get<int>(block_on(runtime, first.recv())), 1);
    EXPECT_EQ(std::get<int>(block_on(runtime, late.recv())), 2);

    { auto gone = std::move(sender); }
    EXPECT_EQ(std::get<int>(block_on(runtime, first.recv())), 2);
    EXPECT_TRUE(std::holds_alternative<rt::Broadcast<int>::Closed>(block_on(runtime, first.recv())));
}

TEST(Broadcast, SendFailsOnlyWithoutSubscribers) {
    auto [sender, subscriber] = rt::Broadcast<int>::make(32);
    { auto dropped = std::move(subscriber); }
    auto sent = sender.send(1);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text, "channel closed");
}

TEST(BoundedQueue, AbortedDelayedSendIsNeverDelivered) {
    rt::Runtime runtime(2);
    auto [sender, receiver] = rt::BoundedQueue<int>::make(30);
    auto delayed = runtime.spawn([](rt::BoundedQueue<int>::Sender sender) -> asio::awaitable<void> {
        co_await rt::sleep_for(200ms);
        (void)co_await sender.send(1);
    }(sender));
    auto kept = runtime.spawn([](rt::BoundedQueue<int>::Sender sender) -> asio::awaitable<void> {
        co_await rt::sleep_for(300ms);
        (void)co_await sender.send(2);
    }(std::move(sender)));
    delayed.abort();

    EXPECT_EQ(block_on(runtime, receiver.recv()), std::optional<int>(2));
    // Both senders are gone now (the aborted task dropped its copy): the queue ends.
    EXPECT_EQ(block_on(runtime, receiver.recv()), std::nullopt);
    EXPECT_TRUE(delayed.finished());
    EXPECT_TRUE(kept.finished());
}

TEST(BoundedQueue, SendWaitsWhileFullAndFailsOnceTheReceiverIsGone) {
    rt::Runtime runtime(2);
    auto [sender, receiver] = rt::BoundedQueue<int>::make(2);
    ASSERT_TRUE(sender.try_send(1));
    ASSERT_TRUE(sender.try_send(2));
    EXPECT_EQ(sender.try_send(3).error().text, "channel full");

    std::atomic<bool> third_sent = false;
    std::promise<std::string> outcome;
    runtime.spawn([](rt::BoundedQueue<int>::Sender sender, std::atomic<bool>& sent,
                     std::promise<std::string>& outcome) -> asio::awaitable<void> {
        auto third = co_await sender.send(3);
        sent = third.ok();
        auto fourth = co_await sender.send(4);  // waits: the queue is full again
        outcome.set_value(fourth ? "sent" : fourth.error().text);
    }(sender, third_sent, outcome));

    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(third_sent);
    EXPECT_EQ(block_on(runtime, receiver.recv()), std::optional<int>(1));
    ASSERT_TRUE(eventually([&] { return third_sent.load(); }));

    { auto gone = std::move(receiver); }
    EXPECT_EQ(outcome.get_future().get(), "channel closed");
    EXPECT_EQ(sender.try_send(5).error().text, "channel closed");
}

TEST(Latest, ReceiverWakingAfterThreeSendsReadsOnlyTheThird) {
    rt::Runtime runtime(2);
    auto [sender, source] = rt::Latest<int>::make(0);
    auto receiver = source;
    ASSERT_TRUE(sender.send(1));
    ASSERT_TRUE(sender.send(2));
    ASSERT_TRUE(sender.send(3));
    EXPECT_EQ(block_on(runtime, receiver.changed()), std::optional<int>(3));

    // Nothing new: it waits until the next send, from any thread.
    std::thread later([&sender] {
        std::this_thread::sleep_for(50ms);
        (void)sender.send(4);
    });
    EXPECT_EQ(block_on(runtime, receiver.changed()), std::optional<int>(4));
    later.join();
}

TEST(Latest, SendFailsOnlyWithoutReceiversAndReceiversSeeTheEnd) {
    rt::Runtime runtime(2);
    auto [sender, receiver] = rt::Latest<int>::make(0);
    auto clone = receiver;
    { auto gone = std::move(receiver); }
    EXPECT_TRUE(sender.send(1));
    { auto gone = std::move(sender); }
    EXPECT_EQ(block_on(runtime, clone.changed()), std::optional<int>(1));
    EXPECT_EQ(block_on(runtime, clone.changed()), std::nullopt);

    auto [lonely, only] = rt::Latest<int>::make(0);
    { auto gone = std::move(only); }
    EXPECT_EQ(lonely.send(1).error().text, "channel closed");
}

TEST(AsyncMutex, WaitersAreServedInTheOrderTheyAsked) {
    rt::Runtime runtime(4);
    rt::AsyncMutex mutex;
    std::mutex order_lock;
    std::vector<int> order;

    auto held = block_on(runtime, mutex.lock());
    constexpr int kWaiters = 8;
    std::atomic<int> waiting = 0;
    std::latch all_done(kWaiters);
    std::vector<rt::TaskHandle> tasks;
    for (int i = 0; i < kWaiters; ++i) {
        // Each waiter queues before the next one starts.
        tasks.push_back(
            runtime.spawn([](rt::AsyncMutex& mutex, int i, std::atomic<int>& waiting, std::mutex& order_lock,
                             std::vector<int>& order, std::latch& done) -> asio::awaitable<void> {
                ++waiting;
                auto guard = co_await mutex.lock();
                {
                    std::lock_guard lock(order_lock);
                    order.push_back(i);
                }
                co_await rt::sleep_for(1ms);  // others keep queueing meanwhile
                done.count_down();
            }(mutex, i, waiting, order_lock, order, all_done)));
        ASSERT_TRUE(eventually([&] { return waiting == i + 1; }));
        std::this_thread::sleep_for(5ms);
    }
    // An aborted waiter leaves the queue without disturbing it.
    auto aborted = runtime.spawn([](rt::AsyncMutex& mutex, std::vector<int>& order) -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        order.push_back(-1);
    }(mutex, order));
    std::this_thread::sleep_for(5ms);
    aborted.abort();
    ASSERT_TRUE(eventually([&] { return aborted.finished(); }));

    held.release();
    all_done.wait();
    std::lock_guard lock(order_lock);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(TaskHandle, AbortDropsAWaitingTaskWithWhatItOwnsAndIgnoresAFinishedOne) {
    rt::Runtime runtime(2);
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    auto reached = std::make_shared<std::atomic<bool>>(false);
    auto task = runtime.spawn([](Owned, std::shared_ptr<std::atomic<bool>> reached) -> asio::awaitable<void> {
        co_await rt::sleep_for(10s);
        *reached = true;
    }(Owned(dropped), reached));
    task.abort();
    ASSERT_TRUE(eventually([&] { return task.finished(); }));
    EXPECT_TRUE(*dropped);
    EXPECT_FALSE(*reached);

    auto quick = runtime.spawn([]() -> asio::awaitable<void> { co_return; }());
    ASSERT_TRUE(eventually([&] { return quick.finished(); }));
    quick.abort();  // no effect, no crash
}

TEST(BlockingPool, HoldsManyLongLivedJobsAtOnceAndStopsThem) {
    constexpr int kJobs = 24;
    std::latch all_running(kJobs);
    std::atomic<int> stopped = 0;
    {
        rt::BlockingPool pool(512);
        for (int i = 0; i < kJobs; ++i)
            pool.spawn([&](std::stop_token stop) {
                all_running.count_down();
                while (rt::sleep_or_stop(10s, stop)) {
                }
                ++stopped;
            });
        all_running.wait();  // would hang if the jobs had to share threads
        EXPECT_EQ(pool.thread_count(), std::size_t{kJobs});
    }
    EXPECT_EQ(stopped, kJobs);
}

TEST(BlockingLocks, TryVariantsFailAtOnceWhileHeld) {
    rt::Mutex<int> mutex(1);
    {
        auto held = mutex.lock();
        auto attempt = mutex.try_lock();
        ASSERT_FALSE(attempt);
        EXPECT_EQ(attempt.error().text, rt::kWouldBlock);
    }
    EXPECT_TRUE(mutex.try_lock());

    rt::RwLock<int> lock(1);
    {
        auto reader = lock.read();
        EXPECT_TRUE(lock.try_read());
        EXPECT_FALSE(lock.try_write());
    }
    {
        auto writer = lock.write();
        *writer = 2;
        EXPECT_FALSE(lock.try_read());
    }
    EXPECT_EQ(*lock.read(), 2);
}

TEST(Runtime, BlockingWorkLeavesTheWorkersFree) {
    rt::Runtime runtime(1);  // one worker: a blocking call on it would stall everything
    std::atomic<bool> released = false;
    std::promise<int> result;
    runtime.spawn(
        [](rt::Runtime& runtime, std::atomic<bool>& released, std::promise<int>& result) -> asio::awaitable<void> {
            result.set_value(co_await runtime.blocking([&released] {
                while (!released) std::this_thread::sleep_for(1ms);
                return 42;
            }));
        }(runtime, released, result));
    // Meanwhile another task runs to its end on the only worker.
    EXPECT_EQ(block_on(runtime, []() -> asio::awaitable<int> { co_return 7; }()), 7);
    released = true;
    EXPECT_EQ(result.get_future().get(), 42);
}

TEST(Runtime, AClosedTaskGroupEndsItsTasksAndEveryLaterOne) {
    rt::Runtime runtime(2);
    rt::TaskGroup group;
    auto owned = std::make_shared<std::atomic<bool>>(false);
    auto waits = [](Owned) -> asio::awaitable<void> { co_await rt::sleep_for(10s); };
    runtime.spawn(group, waits(Owned(owned)));
    EXPECT_TRUE(eventually([&] { return runtime.live_tasks() == 1; }));
    group.close();
    EXPECT_TRUE(eventually([&] { return owned->load() && runtime.live_tasks() == 0; }));
    auto late = std::make_shared<std::atomic<bool>>(false);
    runtime.spawn(group, waits(Owned(late)));
    EXPECT_TRUE(eventually([&] { return late->load() && runtime.live_tasks() == 0; }));
}
