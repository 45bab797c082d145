#pragma once

#include "runtime/runtime.hpp"

#include <chrono>
#include <future>
#include <stdexcept>

// Runs `task` on the runtime and waits (at most 10 s, so a hang fails the test) for its result.
template <class T>
T block_on(rt::Runtime& runtime, asio::awaitable<T> task) {
    std::promise<T> result;
    auto future = result.get_future();
    runtime.spawn([](asio::awaitable<T> task, std::promise<T>& result) -> asio::awaitable<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                result.set_value();
            } else {
                result.set_value(co_await std::move(task));
            }
        } catch (...) {
            result.set_exception(std::current_exception());
        }
    }(std::move(task), result));
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        throw std::runtime_error("task did not finish within 10 s");
    return future.get();
}
