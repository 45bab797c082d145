#pragma once

// One simulated device as a USB device over USB/IP: what its endpoints do with the
// host's URBs. Control transfers on endpoint 0 go one at a time, in order, as a device
// takes them; a feature report goes to the interface's firmware once the interface's
// stall is over (an unlink takes it back before: the kernel gave up on it). Interrupt IN
// URBs wait for an input report, one per polling interval. Belongs to the server's
// loop; the firmware objects are shared with the simulator, which tells of their changes
// through `SimInterface::watch`.

#include "descriptors.hpp"
#include "simulator.hpp"
#include "wire.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace usbip {

using Clock = std::chrono::steady_clock;

class ExportedDevice {
public:
    // The interfaces made for one plug of `device`.
    explicit ExportedDevice(const sim::Device& device);
    ~ExportedDevice();
    ExportedDevice(const ExportedDevice&) = delete;
    ExportedDevice& operator=(const ExportedDevice&) = delete;

    const DeviceShape& shape() const { return shape_; }
    const std::vector<std::shared_ptr<sim::SimInterface>>& interfaces() const { return interfaces_; }

    void submit(const Submit& submit, Bytes out_data, Clock::time_point now);
    // The reply to the unlink, at once.
    Bytes unlink(const Unlink& unlink);
    // Replies due by `now`, in order; then when to look again, if something waits for time.
    std::vector<Bytes> due(Clock::time_point now);
    std::optional<Clock::time_point> next_look() const { return next_look_; }
    // The cable is pulled: every URB under way fails, as a host controller fails the
    // transfers of a device that left its port. The replies.
    std::vector<Bytes> pulled();
    // The host is gone: whatever it had submitted is dropped, its polling stops.
    void disconnected();

private:
    struct Pending {
        Submit submit;
        Bytes data;                              // OUT data
        std::optional<Clock::time_point> began;  // a feature report under way since
    };
    struct InEndpoint {
        std::deque<Submit> waiting;
        bool polled = false;                    // the host polls it (an URB came, none was unlinked since)
        std::optional<Clock::time_point> last;  // the last report sent
        std::uint32_t last_seqnum = 0;          // in the URB of that seqnum
    };

    // A control transfer that takes no time: its reply.
    Bytes control(const Pending& pending);
    // The interface a request's feature report goes to (one that has feature reports), if it is one.
    sim::SimInterface* feature_target(const Setup& setup) const;
    // A feature report: its reply once the interface's stall is over, nothing before.
    std::optional<Bytes> feature(const Pending& pending, sim::SimInterface& interface, Clock::time_point now);
    void stop_polling(std::size_t interface);
    void end(const Pending& pending);  // it leaves the queue

    DeviceShape shape_;
    std::vector<std::shared_ptr<sim::SimInterface>> interfaces_;
    std::deque<Pending> control_;
    std::vector<InEndpoint> in_;
    std::vector<Bytes> replies_;  // ready, not collected yet
    std::optional<Clock::time_point> next_look_;
};

}  // namespace usbip
