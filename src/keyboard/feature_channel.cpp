#include "keyboard/feature_channel.hpp"

#include "contract/texts.hpp"

#include <algorithm>

using namespace std::chrono_literals;

namespace qv {

asio::awaitable<void> FeatureChannel::wait_while_paused() {
    while (paused_) co_await rt::sleep_for(10ms);
}

asio::awaitable<rt::Result<void>> FeatureChannel::write(Bytes bytes, CheckSumKind kind) {
    if (bytes.size() > kFrameSize) co_return rt::Error{text::kFrameTooLong};
    co_await wait_while_paused();
    auto frame = build_frame(bytes, kind);
    if (!frame) co_return frame.error();
    std::array<std::uint8_t, kFrameSize + 1> report{};  // report id 0, then the frame
    std::copy(frame->begin(), frame->end(), report.begin() + 1);
    co_return co_await runtime_.blocking([handle = handle_, report]() -> rt::Result<void> {
        std::lock_guard guard(handle->lock);
        auto sent = handle->handle->send_feature_report(report);
        if (!sent) return sent.error();
        if (*sent < report.size())
            return rt::Error{text::kPartlySent + std::to_string(*sent) + " out of " + std::to_string(report.size()) +
                             " bytes"};
        return {};
    });
}

asio::awaitable<rt::Result<Frame>> FeatureChannel::read() {
    co_await wait_while_paused();
    co_return co_await runtime_.blocking([handle = handle_]() -> rt::Result<Frame> {
        std::array<std::uint8_t, kFrameSize + 1> report{};
        {
            std::lock_guard guard(handle->lock);
            auto got = handle->handle->get_feature_report(report);
            if (!got) return got.error();
        }
        Frame answer;  // always the 64 bytes after the report id, whatever length was reported
        std::copy(report.begin() + 1, report.end(), answer.begin());
        return answer;
    });
}

asio::awaitable<rt::Result<Frame>> FeatureChannel::write_read(Bytes bytes, CheckSumKind kind) {
    auto written = co_await write(std::move(bytes), kind);
    if (!written) co_return written.error();
    co_await rt::sleep_for(10ms);
    co_return co_await read();
}

}  // namespace qv
