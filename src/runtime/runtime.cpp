/*
 * Runs coroutine tasks on an asio io_context served by a fixed set of worker threads, and blocking
 * jobs on a separate pool of threads made on demand. Each spawned task gets its own strand and a
 * shared state holding a cancellation signal and a done flag; abort emits the signal on that
 * strand. A shared live counter goes up before each spawn and down in the completion handler,
 * which also reports failures. TaskGroup keeps handles under a mutex and aborts them all on close.
 * BlockingPool workers take jobs from one queue under one mutex and run them unlocked.
 */
#include "runtime/runtime.hpp"

#include "runtime/console.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <string>
#include <system_error>

namespace rt {

void TaskHandle::abort() const {
    if (!state_) return;
    // The signal is touched only on the task's strand, and done is checked there, so a task that
    // finished meanwhile is not signalled.
    asio::post(state_->strand, [state = state_] {
        if (!state->done) state->signal.emit(asio::cancellation_type::terminal);
    });
}

bool TaskHandle::finished() const { return !state_ || state_->done; }

namespace {

void report_task_failure(std::exception_ptr failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        // An aborted task ends with operation_aborted, which is expected and not reported.
        if (e.code() == asio::error::operation_aborted) return;  // aborted on purpose
        console::err(std::string("task failed: ") + e.what());
    } catch (const std::exception& e) {
        console::err(std::string("task failed: ") + e.what());
    } catch (...) {
        console::err("task failed");
    }
}

}  // namespace

Runtime::Runtime(std::size_t worker_threads) : keep_running_(asio::make_work_guard(context_)), pool_(512) {
    // hardware_concurrency may return 0; at least one worker keeps the context running.
    if (worker_threads == 0) worker_threads = 1;
    workers_.reserve(worker_threads);
    for (std::size_t i = 0; i < worker_threads; ++i) workers_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() {
    // The guard is released first, and stop then ends run at once even with tasks still pending,
    // so the joins cannot hang.
    keep_running_.reset();
    context_.stop();
    for (auto& worker : workers_) worker.join();
}

TaskHandle Runtime::spawn(asio::awaitable<void> task) {
    auto state = std::make_shared<TaskHandle::State>(asio::make_strand(context_));
    // Counted before co_spawn so the completion's decrement can never come first; the handler
    // holds the counter by shared_ptr.
    ++*live_counter_;
    asio::co_spawn(
        state->strand, std::move(task),
        asio::bind_cancellation_slot(state->signal.slot(), [state, live = live_counter_](std::exception_ptr failure) {
            state->done = true;
            --*live;
            report_task_failure(failure);
        }));
    return TaskHandle(state);
}

void Runtime::spawn(TaskGroup& group, asio::awaitable<void> task) { group.add(spawn(std::move(task))); }

void Runtime::spawn_detached(asio::awaitable<void> task) {
    ++*live_counter_;
    asio::co_spawn(asio::make_strand(context_), std::move(task), [live = live_counter_](std::exception_ptr failure) {
        --*live;
        report_task_failure(failure);
    });
}

void TaskGroup::add(TaskHandle task) {
    std::lock_guard lock(lock_);
    if (closed_) {
        task.abort();
        return;
    }
    // Finished handles are dropped on each add, so the vector grows only with tasks still running.
    std::erase_if(tasks_, [](const TaskHandle& t) { return t.finished(); });
    tasks_.push_back(std::move(task));
}

void TaskGroup::close() {
    std::vector<TaskHandle> tasks;
    {
        std::lock_guard lock(lock_);
        closed_ = true;
        // Handles are taken out under the lock and aborted after it is released; closed_ makes
        // every later add abort at once.
        tasks.swap(tasks_);
    }
    for (auto& task : tasks) task.abort();
}

bool TaskGroup::closed() const {
    std::lock_guard lock(lock_);
    return closed_;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

bool sleep_or_stop(std::chrono::milliseconds duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate is always false, so the wait ends only on timeout or on a stop request.
    wake.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads) {}

BlockingPool::~BlockingPool() {
    {
        std::lock_guard lock(mutex_);
        stop_.request_stop();
        // Queued jobs that have not started are dropped and never run.
        jobs_.clear();
    }
    wake_.notify_all();
    threads_.clear();  // joins; long-lived jobs see their stop token
}

void BlockingPool::spawn(std::function<void(std::stop_token)> job) {
    std::lock_guard lock(mutex_);
    if (stop_.stop_requested()) return;
    jobs_.push_back(std::move(job));
    // With one idle thread and two queued jobs, idle_ 1 < 2 starts a new thread while under
    // max_threads_; otherwise an idle one is woken.
    if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
        threads_.emplace_back([this] { worker_loop(); });
    } else {
        wake_.notify_one();
    }
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

std::size_t BlockingPool::running_jobs() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void BlockingPool::worker_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return stop_.stop_requested() || !jobs_.empty(); });
        --idle_;
        // A stop ends the worker even with jobs still queued.
        if (stop_.stop_requested()) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        // running_ counts the job from here until its captures have been released.
        ++running_;
        lock.unlock();
        job(stop_.get_token());
        job = nullptr;  // what the job holds goes before it counts as done
        lock.lock();
        --running_;
    }
}

}  // namespace rt
