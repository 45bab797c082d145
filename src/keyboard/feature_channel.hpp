#pragma once

#include "hid/hid_backend.hpp"
#include "keyboard/gate.hpp"
#include "protocol/frame.hpp"

#include <chrono>
#include <memory>

namespace qv {

// The raw transfers of one opened command interface, on its owner's thread: a frame out,
// an answer in, as feature reports with report id 0. Transfers wait while the interface
// is paused; a stopped owner's transfers fail with the text of a device that is gone.
class FeatureChannel {
public:
    FeatureChannel(std::unique_ptr<HidHandle> handle, Gate& gate) : handle_(std::move(handle)), gate_(gate) {}

    // More than 64 bytes is refused at once, even while paused.
    rt::Result<void> write(const Bytes& bytes, CheckSumKind kind);
    rt::Result<Frame> read();
    // A write, 10 ms, a read.
    rt::Result<Frame> write_read(const Bytes& bytes, CheckSumKind kind);

    // A handshake's pause; false (and the stopped error) once the owner stopped.
    rt::Result<void> sleep_for(std::chrono::milliseconds duration);

    HidHandle& handle() { return *handle_; }

private:
    std::unique_ptr<HidHandle> handle_;
    Gate& gate_;
};

// What a transfer of a retired interface fails with: what a call a moment later gets.
rt::Error gone_error();

}  // namespace qv
