#include "simulator.hpp"

#include "runtime/census.hpp"

#include <sstream>

using namespace std::chrono_literals;

namespace sim {
namespace {

std::string hex(const Frame& frame) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (auto byte : frame) {
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 15]);
    }
    return out;
}

}  // namespace

// key=value words after the name, and the other words as they came.
struct Simulator::Options {
    std::map<std::string, std::string> values;
    std::vector<std::string> words;

    bool has(const std::string& key) const { return values.count(key) > 0; }
    std::string text(const std::string& key, const std::string& fallback) const {
        auto found = values.find(key);
        return found == values.end() ? fallback : found->second;
    }
    // Numbers in hex unless `base` says otherwise.
    std::uint32_t number(const std::string& key, std::uint32_t fallback, int base = 16) const {
        auto found = values.find(key);
        return found == values.end() ? fallback : static_cast<std::uint32_t>(std::stoul(found->second, nullptr, base));
    }
    std::chrono::milliseconds millis(const std::string& key, std::chrono::milliseconds fallback) const {
        return std::chrono::milliseconds(number(key, static_cast<std::uint32_t>(fallback.count()), 10));
    }
};

// One simulated device and what it was plugged with; its interfaces are made anew at
// every plug.
struct Simulator::Device {
    std::string kind;  // keyboard, receiver, boot
    std::string name;
    Options options;
    qv::UsbId id;
    std::shared_ptr<SimInterface> command;    // keyboard, receiver or boot interface
    std::shared_ptr<VendorInterface> vendor;  // may be absent
    std::shared_ptr<Receiver> receiver;       // receivers only
    std::vector<std::string> paths;           // of the nodes made, command interface first
    std::uint64_t plugs = 0;                  // tells a pending step of an earlier plug to go away
};

Simulator::Simulator() : stepper_([this](std::stop_token stop) { run_steps(stop); }) {}

Simulator::~Simulator() {
    stepper_.request_stop();
    steps_changed_.notify_all();
}

std::shared_ptr<SimInterface> Simulator::command_interface(const std::string& name) {
    std::lock_guard guard(lock_);
    auto found = devices_.find(name);
    return found == devices_.end() ? nullptr : found->second->command;
}

std::string Simulator::command(const std::string& line) {
    std::istringstream input(line);
    std::string verb, name;
    input >> verb >> name;
    if (verb.empty()) return "err empty command";
    if (verb == "tasks") {
        // The service's work in flight (calls, streams, interfaces' owners), and the owners' threads.
        const auto& census = rt::census();
        const auto owners = census.owners.load();
        return "ok " + std::to_string(census.calls + census.streams + owners) + " " + std::to_string(owners);
    }
    if (name.empty()) return "err missing device name";
    Options options;
    for (std::string word; input >> word;) {
        options.words.push_back(word);
        if (auto eq = word.find('='); eq != std::string::npos) options.values[word.substr(0, eq)] = word.substr(eq + 1);
    }
    static const std::map<std::string, Verb> verbs = {
        {"unplug", &Simulator::unplug},   {"replug", &Simulator::replug}, {"power", &Simulator::power},
        {"battery", &Simulator::battery}, {"polls", &Simulator::polls},   {"report", &Simulator::report},
        {"frames", &Simulator::frames},   {"clear", &Simulator::clear},   {"paths", &Simulator::paths},
        {"grant", &Simulator::grant},     {"stall", &Simulator::stall},
    };
    std::lock_guard guard(lock_);
    try {
        if (verb == "keyboard" || verb == "receiver" || verb == "boot") return plug_command(verb, name, options);
        auto handler = verbs.find(verb);
        if (handler == verbs.end()) return "err unknown command " + verb;
        auto found = devices_.find(name);
        if (found == devices_.end()) return "err no device " + name;
        return (this->*handler->second)(*found->second, options);
    } catch (const std::exception&) {
        return "err bad number in: " + line;
    }
}

std::string Simulator::plug_command(const std::string& kind, const std::string& name, const Options& options) {
    if (devices_.count(name)) return "err " + name + " is plugged already";
    if (name.find('/') != std::string::npos) return "err a name has no /";
    auto device = std::make_shared<Device>();
    device->kind = kind;
    device->name = name;
    device->options = options;
    device->id = {static_cast<std::uint16_t>(options.number("vid", kind == "receiver" ? 0xFFF1 : 0xFFF0)),
                  static_cast<std::uint16_t>(options.number("pid", kind == "boot" ? 0x0B00 : 0x0001))};
    devices_[name] = device;
    plug(device, 0ms);
    return "ok";
}

void Simulator::plug(const std::shared_ptr<Device>& shared, std::chrono::milliseconds after) {
    Device& device = *shared;
    const auto& options = device.options;
    const bool boot = device.kind == "boot";
    const bool vendor = !boot && options.number("vendor", 1) == 1;
    // hidapi on hidraw reports the USB interface number; a device with one interface
    // (a keyboard in boot mode) has only interface 0.
    const bool single = !vendor;
    const bool named = options.text("paths", "named") == "named";
    const auto path = [&](const char* interface) {
        return named ? "sim/" + device.name + "/" + interface : std::string();
    };
    const auto [vid, pid] = device.id;
    const KeyboardModel model{options.number("id", 0x12345678), static_cast<std::uint8_t>(options.number("effect", 0))};

    device.receiver = nullptr;
    device.vendor = nullptr;
    if (boot) {
        device.command =
            std::make_shared<BootKeyboard>(qv::HidInterface{path("boot"), vid, pid, 0xFF01, 1, 0, true, {}});
    } else if (device.kind == "receiver") {
        device.receiver = std::make_shared<Receiver>(qv::HidInterface{path("kbd"), vid, pid, 1, 6, 0, single, {}},
                                                     model, static_cast<int>(options.number("polls", 1, 10)));
        device.receiver->set_battery(static_cast<std::uint8_t>(options.number("battery", 100, 10)));
        device.receiver->set_keyboard_on(options.text("power", "on") == "on");
        device.command = device.receiver;
    } else {
        device.command =
            std::make_shared<WiredKeyboard>(qv::HidInterface{path("kbd"), vid, pid, 1, 6, 0, single, {}}, model);
    }
    if (vendor)
        device.vendor =
            std::make_shared<VendorInterface>(qv::HidInterface{path("vendor"), vid, pid, 0xFFFF, 1, 1, false, {}});
    device.paths.clear();
    const auto plug_number = ++device.plugs;

    // The device, its nodes 30 ms later (or as `node=` says), the seat's access with them
    // (or as `grant=` says: a delay, or "never" until a `grant` command).
    const auto start = Clock::now() + after;
    const auto nodes_at = start + options.millis("node", 30ms);
    const auto grant = options.text("grant", "0");
    // Steps hold the device: one that was unplugged meanwhile is told by its plug number.
    at(start, [this, shared, plug_number] {
        if (shared->plugs == plug_number) usb_->connect(shared->id);
    });
    at(nodes_at, [this, shared, plug_number, granted = grant == "0"] {
        if (shared->plugs != plug_number) return;
        for (const auto& interface : {shared->command, std::shared_ptr<SimInterface>(shared->vendor)}) {
            if (!interface) continue;
            shared->paths.push_back(hid_->plug(interface, granted));
            usb_->connect(shared->id, true);
        }
    });
    if (grant != "0" && grant != "never")
        at(nodes_at + options.millis("grant", 0ms), [this, shared, plug_number] {
            if (shared->plugs != plug_number) return;
            for (const auto& path : shared->paths) hid_->grant(path);
        });
}

// Nodes first, then the device, as the kernel reports a removal.
void Simulator::remove(Device& device) {
    ++device.plugs;  // steps still pending for this plug do nothing
    for (auto it = device.paths.rbegin(); it != device.paths.rend(); ++it) {
        hid_->unplug(*it);
        usb_->disconnect(device.id, true);
    }
    device.paths.clear();
    for (const auto& interface : {device.command, std::shared_ptr<SimInterface>(device.vendor)})
        if (interface) interface->detach();
    usb_->disconnect(device.id);
}

std::string Simulator::unplug(Device& device, const Options&) {
    remove(device);
    devices_.erase(std::string(device.name));  // `device` goes with it
    return "ok";
}

std::string Simulator::replug(Device& device, const Options& options) {
    remove(device);
    // Other options given here hold from this plug on (a keyboard that comes back with
    // another light effect, say).
    for (const auto& [key, value] : options.values)
        if (key != "gap") device.options.values[key] = value;
    plug(devices_.at(device.name), options.millis("gap", 0ms));
    return "ok";
}

std::string Simulator::power(Device& device, const Options& options) {
    if (!device.receiver) return "err " + device.name + " is not a receiver";
    if (options.words.empty()) return "err missing value";
    device.receiver->set_keyboard_on(options.words[0] == "on");
    return "ok";
}

std::string Simulator::battery(Device& device, const Options& options) {
    if (!device.receiver) return "err " + device.name + " is not a receiver";
    if (options.words.empty()) return "err missing value";
    device.receiver->set_battery(static_cast<std::uint8_t>(std::stoul(options.words[0])));
    return "ok";
}

std::string Simulator::polls(Device& device, const Options& options) {
    if (!device.receiver) return "err " + device.name + " is not a receiver";
    if (options.words.empty()) return "err missing value";
    device.receiver->set_polls_until_ready(std::stoi(options.words[0]));
    return "ok";
}

std::string Simulator::report(Device& device, const Options& options) {
    if (!device.vendor) return "err " + device.name + " has no vendor interface";
    std::vector<std::uint8_t> bytes;
    for (const auto& byte : options.words) bytes.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    device.vendor->push_report(std::move(bytes));
    return "ok";
}

std::string Simulator::frames(Device& device, const Options&) {
    std::string answer = "ok";
    for (const auto& frame : device.command->written()) answer += " " + hex(frame);
    return answer;
}

std::string Simulator::clear(Device& device, const Options&) {
    device.command->clear_transfers();
    return "ok";
}

std::string Simulator::paths(Device& device, const Options&) {
    std::string answer = "ok";
    for (const auto& path : device.paths) answer += " " + path;
    return answer;
}

std::string Simulator::grant(Device& device, const Options&) {
    for (const auto& path : device.paths) hid_->grant(path);
    return "ok";
}

std::string Simulator::stall(Device& device, const Options& options) {
    if (options.words.empty()) return "err missing value";
    device.command->set_stall(std::chrono::milliseconds(std::stoul(options.words[0])));
    return "ok";
}

void Simulator::at(Clock::time_point when, std::function<void()> step) {
    {
        std::lock_guard guard(steps_lock_);
        steps_.emplace(when, std::move(step));
    }
    steps_changed_.notify_all();
}

void Simulator::run_steps(std::stop_token stop) {
    std::unique_lock guard(steps_lock_);
    while (!stop.stop_requested()) {
        if (steps_.empty()) {
            steps_changed_.wait(guard, stop, [&] { return !steps_.empty(); });
            continue;
        }
        const auto due = steps_.begin()->first;
        if (Clock::now() < due) {
            steps_changed_.wait_until(guard, stop, due, [&] { return steps_.begin()->first < due; });
            continue;
        }
        auto step = std::move(steps_.begin()->second);
        steps_.erase(steps_.begin());
        guard.unlock();
        {
            std::lock_guard devices(lock_);
            step();
        }
        guard.lock();
    }
}

}  // namespace sim
