#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace rt {

using Executor = asio::io_context::executor_type;
using Strand = asio::strand<Executor>;

// Handle of a spawned task. Copies refer to the same task.
class TaskHandle {
public:
    TaskHandle() = default;

    // Drops a waiting task with everything it owns; what it was waiting to do never
    // happens. Has no effect on a task that has finished. Returns at once: the task
    // unwinds on its own strand, before it can resume from its current wait.
    void abort() const;
    bool finished() const;

private:
    friend class Runtime;
    struct State {
        explicit State(Strand strand) : strand(std::move(strand)) {}
        Strand strand;
        asio::cancellation_signal signal;  // used on `strand` only
        std::atomic<bool> done{false};
    };
    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Tasks that serve one thing and end with it: `close` aborts every task of the group
// and every task spawned into it later.
class TaskGroup {
public:
    void add(TaskHandle task);
    void close();
    bool closed() const;

private:
    mutable std::mutex lock_;  // guards the fields below
    std::vector<TaskHandle> tasks_;
    bool closed_ = false;
};

// Threads for blocking work, made on demand and kept for reuse. A job gets a stop
// token so that long-lived jobs end when the pool does.
class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void spawn(std::function<void(std::stop_token)> job);
    std::size_t thread_count() const;
    std::size_t running_jobs() const;

private:
    void worker_loop();

    mutable std::mutex mutex_;  // guards the fields below
    std::condition_variable wake_;
    std::deque<std::function<void(std::stop_token)>> jobs_;
    std::vector<std::jthread> threads_;
    std::size_t idle_ = 0;
    std::size_t running_ = 0;
    std::size_t max_threads_;
    std::stop_source stop_;
};

// The scheduler: one io_context run by one thread per logical processor, tasks as
// C++20 coroutines each on a strand of their own, and the blocking pool.
class Runtime {
public:
    explicit Runtime(std::size_t worker_threads = std::thread::hardware_concurrency());
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    TaskHandle spawn(asio::awaitable<void> task);
    // Spawns into a group; a closed group aborts the task at once.
    void spawn(TaskGroup& group, asio::awaitable<void> task);
    // For tasks nobody will abort: no handle. Every task runs on a strand of its own: an
    // operation completes by a post to the task's strand, which cannot resume the task
    // before the thread that started the operation has left it. asio (1.22) starts
    // operations inside await_suspend, and clang before 19 may use the coroutine frame
    // there after the operation was handed to another thread; without the strand, the
    // task could resume (and free that frame) meanwhile.
    void spawn_detached(asio::awaitable<void> task);
    void spawn_blocking(std::function<void(std::stop_token)> job) { pool_.spawn(std::move(job)); }

    // Runs `job` on a thread of the blocking pool and resumes the calling task with its
    // result, so that a blocking call never holds a worker. An abort of the calling task
    // takes effect once the job has returned.
    template <class Job>
    auto blocking(Job job) {
        using Value = std::invoke_result_t<Job&>;
        if constexpr (std::is_void_v<Value>) {
            return blocking([job = std::move(job)]() mutable {
                job();
                return true;
            });
        } else {
            return asio::async_initiate<const asio::use_awaitable_t<>&, void(Value)>(
                [this](auto handler, Job job) {
                    // std::function wants a copyable job: the handler is shared, and called once.
                    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                    auto executor = asio::get_associated_executor(*shared, context_.get_executor());
                    // The task goes on through its own executor, never right here: the
                    // thread that started this may still be inside the task's await_suspend.
                    pool_.spawn([shared, executor, job = std::move(job)](std::stop_token) mutable {
                        asio::post(executor,
                                   [shared, value = job()]() mutable { std::move (*shared)(std::move(value)); });
                    });
                },
                asio::use_awaitable, std::move(job));
        }
    }

    Executor executor() { return context_.get_executor(); }

    // Tasks not yet finished, and blocking jobs running: what tests count to see that
    // nothing is left behind.
    std::size_t live_tasks() const { return *live_counter_; }
    std::size_t running_blocking_jobs() const { return pool_.running_jobs(); }

private:
    asio::io_context context_;
    asio::executor_work_guard<Executor> keep_running_;
    std::shared_ptr<std::atomic<std::size_t>> live_counter_ = std::make_shared<std::atomic<std::size_t>>(0);
    BlockingPool pool_;
    std::vector<std::thread> workers_;
};

// Sleeps the calling task without blocking its thread.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

// Blocks the calling thread; returns false when `stop` was requested first.
bool sleep_or_stop(std::chrono::milliseconds duration, std::stop_token stop);

}  // namespace rt
