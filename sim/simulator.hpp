#pragma once

// A bench of simulated keyboards that a script drives with one-line commands (see
// `command`, and the README). Plugging a keyboard goes as on Linux: the USB device
// arrives, its hidraw nodes a little later, the seat's access to them after that (by
// default with the nodes); unplugging removes the nodes, then the device.

#include "firmware.hpp"
#include "hid_bus.hpp"
#include "usb_bus.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class Simulator {
public:
    Simulator();
    ~Simulator();

    std::shared_ptr<SimulatedBus> hid_bus() const { return hid_; }
    std::shared_ptr<SimulatedUsb> usb_bus() const { return usb_; }

    // One command line in, one answer line out: "ok[ ...]" or "err <why>".
    std::string command(const std::string& line);

    // The command (or boot) interface of a plugged device, for in-process tests.
    std::shared_ptr<SimInterface> command_interface(const std::string& name);

private:
    using Clock = std::chrono::steady_clock;
    struct Options;
    struct Device;
    using Verb = std::string (Simulator::*)(Device&, const Options&);

    std::string plug_command(const std::string& kind, const std::string& name, const Options& options);
    std::string unplug(Device& device, const Options& options);
    std::string replug(Device& device, const Options& options);
    std::string power(Device& device, const Options& options);
    std::string battery(Device& device, const Options& options);
    std::string polls(Device& device, const Options& options);
    std::string report(Device& device, const Options& options);
    std::string frames(Device& device, const Options& options);
    std::string clear(Device& device, const Options& options);
    std::string paths(Device& device, const Options& options);
    std::string grant(Device& device, const Options& options);
    std::string stall(Device& device, const Options& options);

    // Makes the device's interfaces afresh and plugs them in, in Linux's order, starting `after` from now.
    void plug(const std::shared_ptr<Device>& device, std::chrono::milliseconds after);
    void remove(Device& device);
    // Runs `step` at `when` on the simulator's own thread, in time order.
    void at(Clock::time_point when, std::function<void()> step);
    void run_steps(std::stop_token stop);

    std::shared_ptr<SimulatedBus> hid_ = std::make_shared<SimulatedBus>();
    std::shared_ptr<SimulatedUsb> usb_ = std::make_shared<SimulatedUsb>();
    std::recursive_mutex lock_;  // guards devices_ (steps run under it too)
    std::map<std::string, std::shared_ptr<Device>> devices_;

    std::mutex steps_lock_;  // guards steps_
    std::condition_variable_any steps_changed_;
    std::multimap<Clock::time_point, std::function<void()>> steps_;
    std::jthread stepper_;
};

}  // namespace sim
