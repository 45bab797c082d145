/*
 * Opens one HID interface by path and exchanges 64-byte frames with it as 65-byte feature reports,
 * where a leading 0 is the report id. One mutex per transport keeps each report transfer whole
 * when several callers share it.
 */
#include "qv_hid_device/hid_normal.hpp"

#include <algorithm>

namespace qv {

rt::Result<std::unique_ptr<HidNormal>> HidNormal::open(HidApi& hid, const QVDeviceInfo& info) {
    auto handle = hid.open_path(info);
    if (!handle) return handle.error();
    return std::make_unique<HidNormal>(std::move(*handle));
}

// The zero-filled array leaves byte 0 as report id 0, and the frame fills bytes 1 to 64. The lock
// covers only the transfer, not building the report.
rt::Result<void> HidNormal::send_feature(const Frame& frame) {
    std::array<std::uint8_t, kFrameSize + 1> report{};  // report id 0, then the frame
    std::copy(frame.begin(), frame.end(), report.begin() + 1);
    std::lock_guard guard(lock_);
    auto sent = handle_->send_feature_report(report);
    if (!sent) return sent.error();
    // A short write counts as a failure, for example "only sent 40 out of 65 bytes".
    if (*sent < report.size())
        return rt::Error{"Failed to send all data: only sent " + std::to_string(*sent) + " out of " +
                         std::to_string(report.size()) + " bytes"};
    return {};
}

rt::Result<Frame> HidNormal::get_feature() {
    std::array<std::uint8_t, kFrameSize + 1> report{};
    {
        // The lock is released before the answer is copied out, so other transfers wait only for
        // the report itself.
        std::lock_guard guard(lock_);
        auto got = handle_->get_feature_report(report);
        if (!got) return got.error();
    }
    Frame answer;  // always the 64 bytes after the report id, whatever length was reported
    std::copy(report.begin() + 1, report.end(), answer.begin());
    return answer;
}

}  // namespace qv
