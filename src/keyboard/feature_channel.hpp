#pragma once

#include "hid/hid_access.hpp"
#include "protocol/frame.hpp"
#include "runtime/runtime.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>

namespace qv {

// The raw transfers of one opened command interface: a frame out, an answer in, as
// feature reports with report id 0. Transfers run on the blocking pool, one at a time
// per interface, and wait while the interface is paused.
class FeatureChannel {
public:
    FeatureChannel(rt::Runtime& runtime, std::unique_ptr<HidHandle> handle)
        : runtime_(runtime), handle_(std::make_shared<Handle>(std::move(handle))) {}

    // More than 64 bytes is refused at once, even while paused.
    asio::awaitable<rt::Result<void>> write(Bytes bytes, CheckSumKind kind);
    asio::awaitable<rt::Result<Frame>> read();
    // A write, 10 ms, a read.
    asio::awaitable<rt::Result<Frame>> write_read(Bytes bytes, CheckSumKind kind);

    void set_pause(bool pause) { paused_ = pause; }

private:
    struct Handle {
        explicit Handle(std::unique_ptr<HidHandle> handle) : handle(std::move(handle)) {}
        std::mutex lock;  // keeps each report transfer in one piece
        std::unique_ptr<HidHandle> handle;
    };
    asio::awaitable<void> wait_while_paused();

    rt::Runtime& runtime_;
    std::shared_ptr<Handle> handle_;  // shared with transfers still running on the pool
    std::atomic<bool> paused_ = false;
};

}  // namespace qv
