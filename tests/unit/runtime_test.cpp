/*
 * Exercises three runtime primitives. Latest keeps a newest value and wakes its watches on each
 * send. Loop runs posted handlers on one named thread. Worker handles posted requests on its own
 * named thread and calls a deadline handler once the set time comes. The tests observe the threads
 * through their names and through logs guarded by a mutex.
 */
#include "runtime/latest.hpp"
#include "runtime/loop.hpp"
#include "runtime/thread_name.hpp"
#include "runtime/worker.hpp"
#include "test_servers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <vector>

using namespace std::chrono_literals;

TEST(Latest, AWatchWokenAfterThreeSendsTakesOnlyTheThird) {
    rt::Latest<int> values(0);
    std::atomic<int> wakes = 0;
    auto watch = values.watch([&] { ++wakes; });
    EXPECT_EQ(watch.take(), std::nullopt);  // the initial value counts as seen
    for (int v = 1; v <= 3; ++v) values.send(v);
    // Each send wakes the watch, yet take returns only the newest unseen value, and only once.
    EXPECT_EQ(wakes, 3);
    EXPECT_EQ(watch.take(), std::optional(3));
    EXPECT_EQ(watch.take(), std::nullopt);
}

// A keyboard that starts following late gets the current value at once, and a watch that
// is gone is woken no more.
TEST(Latest, ALateWatchTakesWhatWasSentBeforeItAndAGoneOneIsNotWoken) {
    rt::Latest<int> values(0);
    values.send(7);
    std::atomic<int> wakes = 0;
    {
        // The watch is destroyed at the end of this block, so the later send of 8 reaches no
        // callback.
        auto late = values.watch([&] { ++wakes; });
        EXPECT_EQ(late.take(), std::optional(7));
    }
    values.send(8);
    EXPECT_EQ(wakes, 0);
    EXPECT_EQ(values.newest(), 8);
}

TEST(Loop, RunsHandlersOneAtATimeInOrderOnItsOwnNamedThread) {
    std::vector<int> order;
    std::set<std::string> names;
    std::promise<void> done;
    {
        rt::Loop loop("qv-test-loop");
        for (int i = 0; i < 100; ++i)
            loop.post([&, i] {
                order.push_back(i);
                names.insert(rt::this_thread_name());
            });
        // The last handler fulfils the promise, so once it is ready all hundred before it have
        // run. Leaving the block then ends the loop before the vectors are read without a lock.
        loop.post([&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    }
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(names, std::set<std::string>{"qv-test-loop"});
}

TEST(Worker, CarriesOutRequestsInOrderAndRunsItsDeadlineBetween) {
    std::mutex lock;
    std::vector<std::string> log;
    const auto note = [&](std::string what) {
        std::lock_guard guard(lock);
        log.push_back(std::move(what) + "@" + rt::this_thread_name());
    };
    // Declared before the worker because the request handler captures it. It is assigned once the
    // worker exists, so the handler can reach it.
    std::function<void(std::optional<rt::Worker<int>::Clock::time_point>)> set_deadline;
    {
        rt::Worker<int> worker(
            "qv-test-worker",
            [&](int& request) {
                note(std::to_string(request));
                if (request == 2) set_deadline(rt::Worker<int>::Clock::now());
            },
            [&] { note("due"); });
        set_deadline = [&](auto at) { worker.set_deadline(at); };
        for (int i = 1; i <= 3; ++i) worker.post(i);
        worker.settle();
        // Request 2 sets the deadline to now from inside its handler, so the due entry may land
        // before or after request 3. The test therefore waits only for four entries in total.
        EXPECT_TRUE(eventually(
            [&] {
                std::lock_guard guard(lock);
                return log.size() == 4;
            },
            5s));
    }
    std::lock_guard guard(lock);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0], "1@qv-test-worker");
    EXPECT_EQ(log[1], "2@qv-test-worker");
    // The deadline set by request 2 runs once, after the requests already waiting or before: never twice.
    EXPECT_EQ(std::count(log.begin(), log.end(), "due@qv-test-worker"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "3@qv-test-worker"), 1);
}
