#include "simulator.hpp"

#include <sstream>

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

// key=value options after the name; numbers in hex unless the key says otherwise.
struct Options {
    std::map<std::string, std::string> values;
    std::uint32_t number(const std::string& key, std::uint32_t fallback, int base = 16) const {
        auto found = values.find(key);
        return found == values.end() ? fallback : static_cast<std::uint32_t>(std::stoul(found->second, nullptr, base));
    }
};

}  // namespace

Simulator::Simulator() = default;

std::shared_ptr<SimInterface> Simulator::command_interface(const std::string& name) {
    std::lock_guard guard(lock_);
    auto found = devices_.find(name);
    return found == devices_.end() ? nullptr : found->second.command;
}

std::string Simulator::command(const std::string& line) {
    std::istringstream words(line);
    std::string verb, name;
    words >> verb >> name;
    if (verb.empty()) return "err empty command";
    if (name.empty()) return "err missing device name";
    std::vector<std::string> rest;
    for (std::string word; words >> word;) rest.push_back(word);
    Options options;
    for (const auto& word : rest)
        if (auto eq = word.find('='); eq != std::string::npos) options.values[word.substr(0, eq)] = word.substr(eq + 1);

    std::lock_guard guard(lock_);
    try {
        if (verb == "keyboard" || verb == "receiver" || verb == "boot") {
            if (devices_.count(name)) return "err " + name + " is plugged already";
            const bool boot = verb == "boot";
            Device device;
            device.id = {static_cast<std::uint16_t>(options.number("vid", verb == "receiver" ? 0xFFF1 : 0xFFF0)),
                         static_cast<std::uint16_t>(options.number("pid", boot ? 0x0B00 : 0x0001))};
            const KeyboardModel model{options.number("id", 0x12345678), static_cast<std::uint8_t>(options.number("effect", 0))};
            const std::string prefix = "sim/" + name + "/";
            if (boot) {
                device.command = std::make_shared<BootKeyboard>(qv::HidInterface{prefix + "boot", device.id.vid, device.id.pid, 0xFF01, 1, -1});
            } else if (verb == "receiver") {
                device.receiver = std::make_shared<Receiver>(qv::HidInterface{prefix + "kbd", device.id.vid, device.id.pid, 1, 6, 0},
                                                             model, static_cast<int>(options.number("polls", 1, 10)));
                device.receiver->set_battery(static_cast<std::uint8_t>(options.number("battery", 100, 10)));
                device.command = device.receiver;
            } else {
                device.command = std::make_shared<WiredKeyboard>(qv::HidInterface{prefix + "kbd", device.id.vid, device.id.pid, 1, 6, 0}, model);
            }
            if (!boot && options.number("vendor", 1) == 1)
                device.vendor = std::make_shared<VendorInterface>(qv::HidInterface{prefix + "vendor", device.id.vid, device.id.pid, 0xFFFF, 1, 1});
            hid_->plug(device.command);
            if (device.vendor) hid_->plug(device.vendor);
            usb_->connect(device.id);
            devices_[name] = device;
            return "ok";
        }

        auto found = devices_.find(name);
        if (found == devices_.end()) return "err no device " + name;
        auto& device = found->second;
        if (verb == "unplug") {
            hid_->unplug(device.command->path());
            if (device.vendor) hid_->unplug(device.vendor->path());
            usb_->disconnect(device.id);
            devices_.erase(found);
            return "ok";
        }
        if (verb == "power" || verb == "battery" || verb == "polls") {
            if (!device.receiver) return "err " + name + " is not a receiver";
            if (rest.empty()) return "err missing value";
            if (verb == "power") device.receiver->set_keyboard_on(rest[0] == "on");
            if (verb == "battery") device.receiver->set_battery(static_cast<std::uint8_t>(std::stoul(rest[0])));
            if (verb == "polls") device.receiver->set_polls_until_ready(std::stoi(rest[0]));
            return "ok";
        }
        if (verb == "report") {
            if (!device.vendor) return "err " + name + " has no vendor interface";
            std::vector<std::uint8_t> report;
            for (const auto& byte : rest) report.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
            device.vendor->push_report(std::move(report));
            return "ok";
        }
        if (verb == "frames") {
            std::string answer = "ok";
            for (const auto& frame : device.command->written()) answer += " " + hex(frame);
            return answer;
        }
        if (verb == "clear") {
            device.command->clear_transfers();
            return "ok";
        }
        if (verb == "paths") return "ok " + device.command->path() + (device.vendor ? " " + device.vendor->path() : "");
    } catch (const std::exception&) {
        return "err bad number in: " + line;
    }
    return "err unknown command " + verb;
}

}  // namespace sim
