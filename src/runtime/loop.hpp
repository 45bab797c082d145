#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <string>
#include <thread>
#include <utility>

namespace rt {

// An owner's event loop: one io_context, run by one named thread of its own. Whatever it
// owns is touched only by handlers posted to it (and the timers and sockets on it), one
// at a time in the order they came; a coroutine on it never changes threads.
class Loop {
public:
    explicit Loop(std::string name);
    ~Loop() { stop(); }
    // Stops and joins; handlers not run yet are dropped. For owners whose members the
    // handlers use: they stop the loop before those members go.
    void stop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    using Executor = asio::io_context::executor_type;
    Executor executor() { return context_.get_executor(); }
    asio::io_context& context() { return context_; }

    template <class Handler>
    void post(Handler&& handler) {
        asio::post(context_, std::forward<Handler>(handler));
    }
    // Whether the caller runs on this loop's thread.
    bool here() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    asio::io_context context_{1};
    asio::executor_work_guard<Executor> keep_running_;
    std::thread thread_;
};

}  // namespace rt
