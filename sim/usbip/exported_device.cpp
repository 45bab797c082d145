/*
 * Turns USB/IP URB commands for one simulated device into reply messages. `submit` queues control
 * transfers on endpoint 0 and interrupt IN URBs per interface. `due` drains what can be answered
 * by a given time: control requests in strict order, feature reports only after the target
 * interface's stall, and at most one input report per polling interval per vendor interface; it
 * records in `next_look_` when to try again. `unlink` withdraws a queued URB, `pulled` fails
 * everything outstanding, and `disconnected` drops it silently. The shared firmware objects learn
 * of host activity through `opened` and `under_way`.
 */
#include "exported_device.hpp"

#include <algorithm>
#include <utility>

namespace usbip {
namespace {

// Standard requests (USB 2.0, 9.4) and HID class requests (HID 1.11, 7.2).
enum : std::uint8_t {
    kGetStatus = 0,
    kClearFeature = 1,
    kSetFeature = 3,
    kGetDescriptor = 6,
    kGetConfiguration = 8,
    kSetConfiguration = 9,
    kGetInterface = 10,
    kSetInterface = 11,
};
enum : std::uint8_t {
    kGetReport = 1,
    kGetIdle = 2,
    kGetProtocol = 3,
    kSetReport = 9,
    kSetIdle = 10,
    kSetProtocol = 11,
};
enum : std::uint8_t { kInputReport = 1, kOutputReport = 2, kFeatureReport = 3 };
enum : std::uint8_t { kStandard = 0x00, kClass = 0x20 };
enum : std::uint8_t { kToDevice = 0, kToInterface = 1, kToEndpoint = 2 };

std::string product(const std::string& kind) {
    if (kind == "receiver") return "simulated 2.4 GHz receiver";
    if (kind == "boot") return "simulated keyboard (boot mode)";
    return "simulated keyboard";
}

Bytes stalled(const Submit& submit) { return reply_submit(submit.seqnum, kStalled, {}, 0); }
Bytes done_out(const Submit& submit) { return reply_submit(submit.seqnum, 0, {}, submit.length); }
Bytes done_in(const Submit& submit, std::span<const std::uint8_t> data) {
    // The reply is cut to the shortest of the data, the setup's wLength and the URB's buffer: a
    // 34-byte configuration descriptor asked for with wLength 9 returns 9 bytes, which is how a
    // host first reads the header alone.
    const auto length = std::min<std::size_t>({data.size(), submit.setup.length, submit.length});
    return reply_submit(submit.seqnum, 0, data.first(length), 0);
}

}  // namespace

// One InEndpoint per interface, indexed by interface number like `interfaces_`.
ExportedDevice::ExportedDevice(const sim::Device& device)
    : interfaces_(device.interfaces), in_(device.interfaces.size()) {
    shape_.vid = device.id.vid;
    shape_.pid = device.id.pid;
    shape_.product = product(device.kind);
    shape_.serial = device.name;
    for (const auto& interface : interfaces_)
        shape_.interfaces.push_back(
            {interface->reports(), interface->description().usage_page, interface->description().usage});
}

ExportedDevice::~ExportedDevice() { disconnected(); }

void ExportedDevice::submit(const Submit& submit, Bytes out_data, Clock::time_point) {
    // Every endpoint 0 request is queued; `due` answers it in order.
    if (submit.endpoint == 0) {
        control_.push_back({submit, std::move(out_data), std::nullopt});
        return;
    }
    // Interface N has endpoint 0x81 + N, that is endpoint number N + 1, so endpoint 1 serves
    // interface 0.
    const auto interface = submit.endpoint - 1;
    // OUT transfers and endpoints past the last interface stall at once; the stall waits in
    // `replies_` for the next `due`.
    if (submit.direction != 1 || interface >= in_.size()) {
        replies_.push_back(stalled(submit));
        return;
    }
    auto& endpoint = in_[interface];
    endpoint.waiting.push_back(submit);
    // Only the first waiting URB raises `opened`; `stop_polling` lowers it once, so the count
    // stays balanced however many URBs queue.
    if (!endpoint.polled) {
        endpoint.polled = true;
        interfaces_[interface]->opened(+1);
    }
}

Bytes ExportedDevice::unlink(const Unlink& unlink) {
    const auto victim = [&](const Submit& submit) { return submit.seqnum == unlink.victim; };
    // Control transfers are searched first; `end` lowers `under_way` if the victim was a feature
    // transfer already begun.
    if (auto found = std::find_if(control_.begin(), control_.end(),
                                  [&](const Pending& pending) { return victim(pending.submit); });
        found != control_.end()) {
        end(*found);
        control_.erase(found);  // a feature report under way never reaches the firmware
        return reply_unlink(unlink.seqnum, kUnlinked);
    }
    for (std::size_t interface = 0; interface < in_.size(); ++interface) {
        auto& waiting = in_[interface].waiting;
        if (auto found = std::find_if(waiting.begin(), waiting.end(), victim); found != waiting.end()) {
            waiting.erase(found);
            // The host stops polling (its handle closed); a completed URB that it takes
            // back (below) says the same.
            if (waiting.empty()) stop_polling(interface);
            return reply_unlink(unlink.seqnum, kUnlinked);
        }
    }
    // The victim completed already; if it carried the last report of an endpoint with nothing
    // waiting, the host is taken to have stopped polling it.
    for (std::size_t interface = 0; interface < in_.size(); ++interface)
        if (in_[interface].last_seqnum == unlink.victim && in_[interface].waiting.empty()) stop_polling(interface);
    return reply_unlink(unlink.seqnum, 0);  // completed already
}

std::vector<Bytes> ExportedDevice::due(Clock::time_point now) {
    // Cleared on every pass, so only waits found in this pass set the next look.
    next_look_.reset();
    const auto look_at = [&](Clock::time_point when) { next_look_ = next_look_ ? std::min(*next_look_, when) : when; };
    while (!control_.empty()) {
        auto& head = control_.front();
        auto* target = feature_target(head.submit.setup);
        // `began` is set the first time the head is seen, so `under_way` rises once per transfer
        // and `end` lowers it once.
        if (target && !head.began) {
            head.began = now;
            target->under_way(+1);
        }
        auto reply = target ? feature(head, *target, now) : std::optional<Bytes>(control(head));
        // Only `feature` returns nothing, and only while the stall lasts, so `target` is non-null
        // here. The head blocks everything behind it, as control transfers never overtake: begun
        // at t with a 200 ms stall, the next look is t + 200 ms.
        if (!reply) {
            look_at(*head.began + target->stall());
            break;
        }
        replies_.push_back(std::move(*reply));
        // `end` runs before the pop so a finished feature transfer lowers `under_way`.
        end(control_.front());
        control_.pop_front();
    }
    for (std::size_t interface = 0; interface < in_.size(); ++interface) {
        auto* vendor = dynamic_cast<sim::VendorInterface*>(interfaces_[interface].get());
        auto& endpoint = in_[interface];
        if (!vendor) continue;  // the others send nothing
        const auto interval = std::chrono::milliseconds(poll_interval(sim::Reports::Input));
        while (!endpoint.waiting.empty()) {
            // At most one report per interval: last sent at t with a 1 ms interval, a look at t +
            // 0.4 ms waits until t + 1 ms.
            if (endpoint.last && now < *endpoint.last + interval) {
                look_at(*endpoint.last + interval);
                break;
            }
            auto report = vendor->take_report();
            // No report ready: the URBs keep waiting until a firmware change brings another pass
            // through the watch that Exporter::plug sets.
            if (!report) break;
            // Padded with zeros or cut to the 64 bytes the report descriptor declares.
            report->resize(input_report_size(sim::Reports::Input));  // the report as declared
            const auto submit = endpoint.waiting.front();
            endpoint.waiting.pop_front();
            replies_.push_back(reply_submit(submit.seqnum, 0, *report, 0));
            // `last_seqnum` lets a later unlink of this completed URB be recognised in `unlink`.
            endpoint.last = now;
            endpoint.last_seqnum = submit.seqnum;
        }
    }
    // Also hands over the stalls that `submit` queued, leaving `replies_` empty.
    return std::exchange(replies_, {});
}

std::vector<Bytes> ExportedDevice::pulled() {
    // Replies already made go out first; then each control transfer and each waiting IN URB fails
    // with kProtocolError.
    auto replies = std::exchange(replies_, {});
    for (const auto& pending : control_) replies.push_back(reply_submit(pending.submit.seqnum, kProtocolError, {}, 0));
    for (const auto& endpoint : in_)
        for (const auto& submit : endpoint.waiting)
            replies.push_back(reply_submit(submit.seqnum, kProtocolError, {}, 0));
    disconnected();
    return replies;
}

void ExportedDevice::disconnected() {
    // `end` runs before the clear so feature transfers under way lower their interface's count.
    for (const auto& pending : control_) end(pending);
    control_.clear();
    replies_.clear();
    for (std::size_t interface = 0; interface < in_.size(); ++interface) {
        in_[interface].waiting.clear();
        stop_polling(interface);
    }
}

void ExportedDevice::stop_polling(std::size_t interface) {
    auto& endpoint = in_[interface];
    // Only a polled endpoint lowers `opened`, so calls from both `unlink` and `disconnected` never
    // count twice.
    if (!endpoint.polled) return;
    endpoint.polled = false;
    interfaces_[interface]->opened(-1);
    // Reports the host had not taken are lost with its handle.
    if (auto* vendor = dynamic_cast<sim::VendorInterface*>(interfaces_[interface].get()))
        while (vendor->take_report()) {
        }
}

sim::SimInterface* ExportedDevice::feature_target(const Setup& setup) const {
    // For requests to an interface, the low byte of wIndex is the interface number.
    const auto index = static_cast<std::size_t>(setup.index & 0xFF);
    // Bits 5 and 6 of bmRequestType give the request type; the high byte of wValue is the report
    // type.
    const bool feature = (setup.request_type & 0x60) == kClass &&
                         (setup.request == kSetReport || setup.request == kGetReport) &&
                         setup.value >> 8 == kFeatureReport;
    if (!feature || index >= interfaces_.size() || interfaces_[index]->reports() != sim::Reports::Feature)
        return nullptr;
    return interfaces_[index].get();
}

void ExportedDevice::end(const Pending& pending) {
    // `interfaces_` is only set at construction, so a request that got a `began` still finds the
    // same target here.
    if (pending.began) feature_target(pending.submit.setup)->under_way(-1);
}

std::optional<Bytes> ExportedDevice::feature(const Pending& pending, sim::SimInterface& interface,
                                             Clock::time_point now) {
    // Before the stall is over `due` keeps this transfer at the head of the queue.
    if (now - *pending.began < interface.stall()) return std::nullopt;
    const auto& setup = pending.submit.setup;
    // The low byte of wValue is the report id; the descriptors declare none, so any id but 0
    // stalls.
    if ((setup.value & 0xFF) != 0) return stalled(pending.submit);  // no report ids here
    if (setup.request == kSetReport) {
        sim::Frame frame{};
        // The frame starts zeroed: shorter data leaves trailing zeros, longer data is cut to the
        // frame.
        std::copy_n(pending.data.begin(), std::min(pending.data.size(), frame.size()), frame.begin());
        interface.take_feature(frame);
        return done_out(pending.submit);
    }
    const auto answer = interface.give_feature();
    return done_in(pending.submit, answer);
}

Bytes ExportedDevice::control(const Pending& pending) {
    const auto& submit = pending.submit;
    const auto& setup = submit.setup;
    // Bits 5 and 6 give the request type, bits 0 to 4 the recipient.
    const auto type = setup.request_type & 0x60;
    const auto recipient = setup.request_type & 0x1F;
    const auto index = static_cast<std::size_t>(setup.index & 0xFF);
    const auto in = [&](std::span<const std::uint8_t> data) { return done_in(submit, data); };
    if (type == kStandard) {
        switch (setup.request) {
            case kGetDescriptor: {
                const auto kind = static_cast<std::uint8_t>(setup.value >> 8);
                if (recipient == kToDevice && kind == kDeviceDescriptor) return in(device_descriptor(shape_));
                if (recipient == kToDevice && kind == kConfigurationDescriptor)
                    return in(configuration_descriptor(shape_));
                if (recipient == kToDevice && kind == kStringDescriptor)
                    if (auto text = string_descriptor(shape_, static_cast<std::uint8_t>(setup.value))) return in(*text);
                // HID and report descriptors are asked of an interface, by its number in wIndex.
                if (recipient == kToInterface && index < shape_.interfaces.size()) {
                    if (kind == kReportDescriptor) return in(report_descriptor(shape_.interfaces[index]));
                    if (kind == kHidDescriptor) return in(hid_descriptor(shape_.interfaces[index]));
                }
                return stalled(submit);
            }
            case kSetConfiguration:
            case kSetInterface:
            case kClearFeature:
            case kSetFeature: return done_out(submit);
            // The device always answers configuration 1, alternate setting 0 and a zero status.
            case kGetConfiguration: return in(Bytes{1});
            case kGetInterface: return in(Bytes{0});
            case kGetStatus: return in(Bytes{0, 0});
            default: return stalled(submit);
        }
    }
    // Class requests are only answered for an existing interface.
    if (type != kClass || recipient != kToInterface || index >= shape_.interfaces.size()) return stalled(submit);
    const auto reports = shape_.interfaces[index].reports;
    switch (setup.request) {
        case kSetIdle:
        case kSetProtocol: return done_out(submit);
        case kGetIdle: return in(Bytes{0});
        case kGetProtocol: return in(Bytes{1});  // report protocol
        case kSetReport:
            // Boot keyboards take output reports (their LEDs) and discard them; any other set
            // report that reaches here stalls.
            if (setup.value >> 8 == kOutputReport && reports == sim::Reports::Keys) return done_out(submit);  // LEDs
            return stalled(submit);
        case kGetReport:
            // A get of an input report returns zeros of the declared size; feature reports to
            // feature interfaces went through `feature` instead.
            if (setup.value >> 8 == kInputReport) return in(Bytes(input_report_size(reports), 0));
            return stalled(submit);
        default: return stalled(submit);
    }
}

}  // namespace usbip
