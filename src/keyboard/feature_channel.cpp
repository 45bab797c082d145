/*
 * Moves frames to and from a command interface as feature reports led by report id 0. Each
 * transfer first waits on the gate, so a paused interface holds it and a stopped owner gets the
 * gone error.
 */
#include "keyboard/feature_channel.hpp"

#include "contract/texts.hpp"

#include <algorithm>

using namespace std::chrono_literals;

namespace qv {

rt::Error gone_error() { return rt::Error{text::kPathNotFound}; }

rt::Result<void> FeatureChannel::sleep_for(std::chrono::milliseconds duration) {
    if (!gate_.sleep_for(duration)) return gone_error();
    return {};
}

rt::Result<void> FeatureChannel::write(const Bytes& bytes, CheckSumKind kind) {
    // The size check comes before the gate wait, so an oversized frame fails even while paused.
    if (bytes.size() > kFrameSize) return rt::Error{text::kFrameTooLong};
    if (!gate_.wait_unpaused()) return gone_error();
    auto frame = build_frame(bytes, kind);
    if (!frame) return frame.error();
    std::array<std::uint8_t, kFrameSize + 1> report{};  // report id 0, then the frame
    std::copy(frame->begin(), frame->end(), report.begin() + 1);
    auto sent = handle_->send_feature_report(report);
    if (!sent) return sent.error();
    // A short send is an error: with 64-byte frames, anything under the 65 bytes of id plus frame
    // fails.
    if (*sent < report.size())
        return rt::Error{text::kPartlySent + std::to_string(*sent) + " out of " + std::to_string(report.size()) +
                         " bytes"};
    return {};
}

rt::Result<Frame> FeatureChannel::read() {
    if (!gate_.wait_unpaused()) return gone_error();
    std::array<std::uint8_t, kFrameSize + 1> report{};
    auto got = handle_->get_feature_report(report);
    if (!got) return got.error();
    Frame answer;  // always the 64 bytes after the report id, whatever length was reported
    std::copy(report.begin() + 1, report.end(), answer.begin());
    return answer;
}

rt::Result<Frame> FeatureChannel::write_read(const Bytes& bytes, CheckSumKind kind) {
    auto written = write(bytes, kind);
    if (!written) return written.error();
    // The pause goes through the gate, so retiring the owner between write and read returns the
    // gone error instead of reading.
    if (auto slept = sleep_for(10ms); !slept) return slept.error();
    return read();
}

}  // namespace qv
