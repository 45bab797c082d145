/*
 * Runs the simulator behind the control port. `command` splits a line into a verb, a device name
 * and options (every later word, with `key=value` words also indexed by key), runs the handler
 * under `lock_`, and answers "ok …" or "err …". Plugging builds a device's interfaces from its
 * options and hands the port's plug to a timed step. Steps are kept ordered by due time and run on
 * the stepper thread while it holds `lock_`, so a step never interleaves with a command. Each plug
 * or removal bumps `Device::plugs`, and a step whose plug number no longer matches does nothing.
 */
#include "simulator.hpp"

#include "runtime/census.hpp"
#include "runtime/thread_name.hpp"

#include <sstream>

using namespace std::chrono_literals;

namespace sim {
namespace {

// Each byte becomes two lowercase digits, high nibble first: 0xA5 gives "a5", so a 64-byte frame
// gives 128 characters.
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

std::string Options::text(const std::string& key, const std::string& fallback) const {
    auto found = values.find(key);
    return found == values.end() ? fallback : found->second;
}

// An absent key gives the fallback. Text that `stoul` cannot read throws, and `command` answers
// that as a bad number.
std::uint32_t Options::number(const std::string& key, std::uint32_t fallback, int base) const {
    auto found = values.find(key);
    return found == values.end() ? fallback : static_cast<std::uint32_t>(std::stoul(found->second, nullptr, base));
}

// Always read in decimal: "node=50" gives 50 ms.
std::chrono::milliseconds Options::millis(const std::string& key, std::chrono::milliseconds fallback) const {
    return std::chrono::milliseconds(number(key, static_cast<std::uint32_t>(fallback.count()), 10));
}

Simulator::Simulator(std::shared_ptr<Port> port, bool with_service)
    : port_(std::move(port)),
      with_service_(with_service),
      stepper_([this](std::stop_token stop) { run_steps(stop); }) {}

// The notify wakes a stepper blocked on `steps_changed_` so it sees the stop request.
Simulator::~Simulator() {
    stepper_.request_stop();
    steps_changed_.notify_all();
}

// Gives nullptr for an unknown name. The returned pointer keeps the interface alive even if the
// device is unplugged afterwards.
std::shared_ptr<SimInterface> Simulator::command_interface(const std::string& name) {
    std::lock_guard guard(lock_);
    auto found = devices_.find(name);
    return found == devices_.end() ? nullptr : found->second->command;
}

// Example: "replug kb gap=200 effect=3" gives verb "replug", name "kb", words ["gap=200",
// "effect=3"] and values gap→"200", effect→"3". A key given twice keeps its last value.
std::string Simulator::command(const std::string& line) {
    std::istringstream input(line);
    std::string verb, name;
    input >> verb >> name;
    if (verb.empty()) return "err empty command";
    if (verb == "tasks" && !with_service_) return "err the service is another process here";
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
        {"grant", &Simulator::grant},     {"stall", &Simulator::stall},   {"pending", &Simulator::pending},
    };
    // Held through plugging and every handler, the same lock the stepper holds while running a
    // step.
    std::lock_guard guard(lock_);
    // Any std::exception thrown while handling the command is answered as a bad number; that is
    // what `stoul` and `stoi` throw on text they cannot read.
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

// '/' is refused because a name becomes part of the fixed paths "sim/<name>/…". Default ids: a
// receiver has vid 0xFFF1 and every other kind 0xFFF0; "boot" has pid 0x0B00 and the others
// 0x0001.
std::string Simulator::plug_command(const std::string& kind, const std::string& name, const Options& options) {
    if (devices_.count(name)) return "err " + name + " is plugged already";
    if (name.find('/') != std::string::npos) return "err a name has no /";
    if (const auto interface = options.number("command", 0, 10); interface != 0 && interface != 2)
        return "err command= is 0 or 2";
    auto device = std::make_shared<Device>();
    device->kind = kind;
    device->name = name;
    device->options = options;
    device->id = {static_cast<std::uint16_t>(options.number("vid", kind == "receiver" ? 0xFFF1 : 0xFFF0)),
                  static_cast<std::uint16_t>(options.number("pid", kind == "boot" ? 0x0B00 : 0x0001))};
    devices_[name] = device;
    // Even with no delay, the port's plug runs later on the stepper thread, so "ok" is answered
    // before any node exists.
    plug(device, 0ms);
    return "ok";
}

// Builds new interfaces at every plug. Resulting layouts: a keyboard with command=2 gives [keys 0,
// vendor 1, command 2]; a default keyboard gives [command 0, vendor 1]; vendor=0 gives [command
// 0], marked single; "boot" gives [boot 0], also single. The command interface has usage
// page/usage FF01/1 for boot, FFFF/2 for command=2, and 1/6 otherwise.
void Simulator::plug(const std::shared_ptr<Device>& shared, std::chrono::milliseconds after) {
    Device& device = *shared;
    const auto& options = device.options;
    const bool boot = device.kind == "boot";
    const bool vendor = !boot && options.number("vendor", 1) == 1;
    // A keyboard with `command=2` has its command interface on USB interface 2 (usage
    // page FFFF, usage 2), after its plain keyboard interface (0) and its vendor one (1).
    const bool third = !boot && options.number("command", 0, 10) == 2;
    // hidapi on hidraw reports the USB interface number; a device with one interface
    // (a keyboard in boot mode) has only interface 0.
    const bool single = !vendor && !third;
    // With any `paths` value other than "named", the path stays empty, and the bus then assigns
    // /dev/hidrawN.
    const bool named = options.text("paths", "named") == "named";
    const auto path = [&](const char* interface) {
        return named ? "sim/" + device.name + "/" + interface : std::string();
    };
    const auto [vid, pid] = device.id;
    const KeyboardModel model{options.number("id", 0x12345678), static_cast<std::uint8_t>(options.number("effect", 0))};
    const qv::HidInterface command{path(boot ? "boot" : "kbd"),
                                   vid,
                                   pid,
                                   static_cast<std::uint16_t>(boot    ? 0xFF01
                                                              : third ? 0xFFFF
                                                                      : 1),
                                   static_cast<std::uint16_t>(boot    ? 1
                                                              : third ? 2
                                                                      : 6),
                                   third ? 2 : 0,
                                   single,
                                   {}};

    // Cleared first so a replug drops the detached interfaces of the previous plug; `receiver` and
    // `vendor` are set again below only when this plug has them.
    device.receiver = nullptr;
    device.vendor = nullptr;
    device.interfaces.clear();
    if (boot) {
        device.command = std::make_shared<BootKeyboard>(command);
    } else if (device.kind == "receiver") {
        device.receiver = std::make_shared<Receiver>(command, model, static_cast<int>(options.number("polls", 1, 10)));
        device.receiver->set_battery(static_cast<std::uint8_t>(options.number("battery", 100, 10)));
        device.receiver->set_keyboard_on(options.text("power", "on") == "on");
        device.command = device.receiver;
    } else {
        device.command = std::make_shared<WiredKeyboard>(command, model);
    }
    if (third)
        device.interfaces.push_back(
            std::make_shared<KeysInterface>(qv::HidInterface{path("keys"), vid, pid, 1, 6, 0, false, {}}));
    else
        device.interfaces.push_back(device.command);
    if (vendor || third) {
        device.vendor =
            std::make_shared<VendorInterface>(qv::HidInterface{path("vendor"), vid, pid, 0xFFFF, 1, 1, false, {}});
        device.interfaces.push_back(device.vendor);
    }
    if (third) device.interfaces.push_back(device.command);
    device.paths.clear();
    // The step captures this number: a remove or replug before it runs raises `plugs`, and the
    // step then does nothing.
    const auto plug_number = ++device.plugs;
    // The Schedule handed to the port calls `at` from the stepper thread while `lock_` is held.
    // That is possible because `at` takes only `steps_lock_`, which `run_steps` has released
    // before running the step.
    at(Clock::now() + after, [this, shared, plug_number] {
        if (shared->plugs == plug_number)
            port_->plug(shared, [this](Clock::time_point when, Port::Step step) { at(when, std::move(step)); });
    });
}

// `plugs` is raised first so the port's pending steps for this plug become no-ops before the nodes
// go. Detaching then makes handles still open on the old interfaces fail.
void Simulator::remove(Device& device) {
    ++device.plugs;  // steps still pending for this plug do nothing
    port_->unplug(device);
    device.paths.clear();
    for (const auto& interface : device.interfaces) interface->detach();
}

std::string Simulator::unplug(Device& device, const Options&) {
    remove(device);
    // A copy of the name is used as the key because the erase can destroy the Device that holds
    // `device.name`.
    devices_.erase(std::string(device.name));  // `device` goes with it
    return "ok";
}

// Example: "replug kb gap=500 effect=2" removes kb at once and plugs it again with light effect 2
// after 500 ms. `gap` applies only to this replug. The device is looked up again to get the shared
// pointer that `plug` and its steps keep.
std::string Simulator::replug(Device& device, const Options& options) {
    remove(device);
    // Other options given here hold from this plug on (a keyboard that comes back with
    // another light effect, say).
    for (const auto& [key, value] : options.values)
        if (key != "gap") device.options.values[key] = value;
    plug(devices_.at(device.name), options.millis("gap", 0ms));
    return "ok";
}

// Only "on" switches the keyboard on; any other word switches it off.
std::string Simulator::power(Device& device, const Options& options) {
    if (!device.receiver) return "err " + device.name + " is not a receiver";
    if (options.words.empty()) return "err missing value";
    device.receiver->set_keyboard_on(options.words[0] == "on");
    return "ok";
}

// Read in decimal, then cut to 8 bits by the cast: 300 becomes 44.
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

// Every word is read as one hex byte: "report kb 01 ff" pushes {0x01, 0xFF}. With no words, an
// empty report is pushed.
std::string Simulator::report(Device& device, const Options& options) {
    if (!device.vendor) return "err " + device.name + " has no vendor interface";
    std::vector<std::uint8_t> bytes;
    for (const auto& byte : options.words) bytes.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    device.vendor->push_report(std::move(bytes));
    return "ok";
}

// The frames written to the command interface, in order, each as hex; just "ok" if there are none.
std::string Simulator::frames(Device& device, const Options&) {
    std::string answer = "ok";
    for (const auto& frame : device.command->written()) answer += " " + hex(frame);
    return answer;
}

std::string Simulator::clear(Device& device, const Options&) {
    device.command->clear_transfers();
    return "ok";
}

std::string Simulator::paths(Device& device, const Options&) { return port_->paths(device); }

std::string Simulator::grant(Device& device, const Options&) { return port_->grant(device); }

std::string Simulator::pending(Device& device, const Options&) {
    return device.command->in_transfer() ? "ok 1" : "ok 0";
}

// A value in decimal milliseconds; "stall kb 0" ends the stall.
std::string Simulator::stall(Device& device, const Options& options) {
    if (options.words.empty()) return "err missing value";
    device.command->set_stall(std::chrono::milliseconds(std::stoul(options.words[0])));
    return "ok";
}

// Notifying after the lock is released still wakes the stepper, so a step due sooner than the one
// it waits for is not held up.
void Simulator::at(Clock::time_point when, std::function<void()> step) {
    {
        std::lock_guard guard(steps_lock_);
        steps_.emplace(when, std::move(step));
    }
    steps_changed_.notify_all();
}

void Simulator::run_steps(std::stop_token stop) {
    rt::name_this_thread("qv-sim-steps");
    std::unique_lock guard(steps_lock_);
    while (!stop.stop_requested()) {
        if (steps_.empty()) {
            steps_changed_.wait(guard, stop, [&] { return !steps_.empty(); });
            continue;
        }
        const auto due = steps_.begin()->first;
        if (Clock::now() < due) {
            // The predicate ends the wait early when a step due before `due` has been added;
            // otherwise the wait lasts until `due` or a stop.
            steps_changed_.wait_until(guard, stop, due, [&] { return steps_.begin()->first < due; });
            continue;
        }
        auto step = std::move(steps_.begin()->second);
        steps_.erase(steps_.begin());
        // `steps_lock_` is released before `lock_` is taken, so the locks are never held in the
        // order opposite to a command's, and a step can call `at` without deadlock.
        guard.unlock();
        {
            std::lock_guard devices(lock_);
            step();
        }
        guard.lock();
    }
}

}  // namespace sim
