#pragma once

// A bench of simulated keyboards that a script drives with one-line commands (see
// `command`, and the README). The devices go into a port: Linux's model behind the
// service's HID seam (`LinuxModel`), or the real kernel as USB devices over USB/IP.

#include "discovery/support_table.hpp"
#include "firmware.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

using Clock = std::chrono::steady_clock;

// key=value words after the name, and the other words as they came.
struct Options {
    std::map<std::string, std::string> values;
    std::vector<std::string> words;

    bool has(const std::string& key) const { return values.count(key) > 0; }
    std::string text(const std::string& key, const std::string& fallback) const;
    // Numbers in hex unless `base` says otherwise; throws on a bad number.
    std::uint32_t number(const std::string& key, std::uint32_t fallback, int base = 16) const;
    std::chrono::milliseconds millis(const std::string& key, std::chrono::milliseconds fallback) const;
};

// One simulated device and what it was plugged with; its interfaces are made anew at
// every plug.
struct Device {
    std::string kind;  // keyboard, receiver, boot
    std::string name;
    Options options;
    qv::UsbId id;
    // Its interfaces, in the order of their USB interface numbers (0, 1, ...).
    std::vector<std::shared_ptr<SimInterface>> interfaces;
    std::shared_ptr<SimInterface> command;    // keyboard, receiver or boot interface
    std::shared_ptr<VendorInterface> vendor;  // may be absent
    std::shared_ptr<Receiver> receiver;       // receivers only
    std::vector<std::string> paths;           // what the port made of it, command interface first
    std::uint64_t plugs = 0;                  // tells a pending step of an earlier plug to go away
};

// Where devices are plugged in. Its calls come with the simulator's lock held.
class Port {
public:
    using Step = std::function<void()>;
    // Runs a step at a time to come, on the simulator's thread, under its lock.
    using Schedule = std::function<void(Clock::time_point, Step)>;

    virtual ~Port() = default;
    // The device arrives with the interfaces made for this plug.
    virtual void plug(const std::shared_ptr<Device>& device, const Schedule& schedule) = 0;
    // It goes (its interfaces are detached right after).
    virtual void unplug(Device& device) = 0;
    // The answers of the `paths` and `grant` commands.
    virtual std::string paths(const Device& device) = 0;
    virtual std::string grant(const Device& device) = 0;
};

class Simulator {
public:
    // `with_service`: the service runs in this process (its work in flight is the census's).
    explicit Simulator(std::shared_ptr<Port> port, bool with_service = true);
    ~Simulator();

    // One command line in, one answer line out: "ok[ ...]" or "err <why>".
    std::string command(const std::string& line);

    // The command (or boot) interface of a plugged device, for in-process tests.
    std::shared_ptr<SimInterface> command_interface(const std::string& name);

private:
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
    std::string pending(Device& device, const Options& options);

    // Makes the device's interfaces afresh and plugs them in, starting `after` from now.
    void plug(const std::shared_ptr<Device>& device, std::chrono::milliseconds after);
    void remove(Device& device);
    // Runs `step` at `when` on the simulator's own thread, in time order.
    void at(Clock::time_point when, std::function<void()> step);
    void run_steps(std::stop_token stop);

    std::shared_ptr<Port> port_;
    bool with_service_;
    std::recursive_mutex lock_;  // guards devices_ (steps run under it too)
    std::map<std::string, std::shared_ptr<Device>> devices_;

    std::mutex steps_lock_;  // guards steps_
    std::condition_variable_any steps_changed_;
    std::multimap<Clock::time_point, std::function<void()>> steps_;
    std::jthread stepper_;
};

}  // namespace sim
