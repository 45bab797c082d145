/*
 * Connects the device manager to the gRPC layer. The constructor subscribes to the manager's
 * device-list and vendor-report callbacks and starts the qv-system thread; each source feeds its
 * own stream hub with encoded messages. The device-list callback rebuilds devices_ inside the
 * hub's publish_with, and open_device_list copies it under that same hub, so a new stream's Init
 * list and later updates stay in order. sendMsg and readMsg look the path up, refuse vendor
 * interfaces, and post a task to the interface's owner, which answers through the Reply from its
 * own thread. A post that is not queued is answered at once.
 */
#include "rpc/driver_service.hpp"

#include "contract/texts.hpp"
#include "runtime/console.hpp"
#include "runtime/thread_name.hpp"
#include "runtime/worker.hpp"
#include "system_info/system_info.hpp"

#include <chrono>

using namespace std::chrono_literals;

namespace rpc {
namespace {

// The return after the switch covers a value outside the enum, which is reported as Change.
driver::EventType event_type(qv::DeviceListUpdate::Why why) {
    switch (why) {
        case qv::DeviceListUpdate::Why::Add: return driver::Add;
        case qv::DeviceListUpdate::Why::Remove: return driver::Remove;
        case qv::DeviceListUpdate::Why::Change: return driver::Change;
    }
    return driver::Change;
}

// protobuf would write -0.0; the wire leaves every zero out.
float positive_zero(float value) { return value == 0.0f ? 0.0f : value; }

// Only the four float figures go through positive_zero; the two network counters are copied as
// they are.
driver::SystemInfo to_proto(const system_info::SystemFigures& figures) {
    driver::SystemInfo info;
    info.set_disk_usage(positive_zero(figures.disk_usage));
    info.set_net_sent(figures.net_sent);
    info.set_net_received(figures.net_received);
    info.set_temperature(positive_zero(figures.temperature));
    info.set_memory_usage(positive_zero(figures.memory_usage));
    info.set_cpu_usage(positive_zero(figures.cpu_usage));
    return info;
}

// Samples every 2 s while anyone watches, and not at all while nobody does. The first
// sample after start-up spans only the moment between two back-to-back readings; after
// an idle spell, a fresh reading comes first so that the next sample spans 2 s.
void system_info_loop(const std::shared_ptr<StreamHub>& hub, std::stop_token stop) {
    bool first = true;
    while (hub->wait_for_streams(stop)) {
        // This reading is thrown away; it only starts a fresh span after an idle spell.
        if (!first) (void)system_info::sample_system_info();
        first = false;
        // Leaves when a stop is requested (sleep_or_stop returns false) or when the last stream
        // has gone.
        while (rt::sleep_or_stop(2s, stop) && hub->has_streams())
            hub->publish(encode(to_proto(system_info::sample_system_info())));
        // A stop ends the thread. Otherwise the last stream left, and the outer loop goes back to
        // waiting for one.
        if (stop.stop_requested()) return;
    }
}

// A call for an interface that its owner could not take.
std::string refusal(qv::InterfaceOwner::Posted posted) {
    // Full means the owner already holds as many calls as it takes, hence kBusy. Any other result
    // that is not Queued is reported as path not found.
    return posted == qv::InterfaceOwner::Posted::Full ? kBusy : text::kPathNotFound;
}

}  // namespace

// The metadata is the client's own text: escaped, so that it cannot forge a console line
// (the message's text form escapes its strings itself).
std::string render_read_request(const driver::ReadMsg& request, const CallInfo& call) {
    // With metadata a=b the line reads: Request { metadata: {"a": "b"}, message: ReadMsg { ... },
    // extensions: {} }, and each further pair is joined by ", ".
    std::string text = "Request { metadata: {";
    for (std::size_t i = 0; i < call.metadata.size(); ++i)
        text += (i ? ", \"" : "\"") + console::escaped(call.metadata[i].first) + "\": \"" +
                console::escaped(call.metadata[i].second) + "\"";
    return text + "}, message: ReadMsg { " + request.ShortDebugString() + " }, extensions: {} }";
}

driver::Device to_proto_device(const qv::DeviceView& view) {
    driver::Device device;
    device.set_path(view.path);
    switch (view.kind) {
        case qv::InterfaceKind::Keyboard:
            device.set_dev_type(driver::PxrKeyboard);
            // A keyboard with no id yet shows id 0. Without state, battery and is_online stay at
            // their zero defaults.
            device.set_id(static_cast<std::int32_t>(view.id.value_or(0)));
            if (view.state) {
                device.set_battery(view.state->battery);
                device.set_is_online(view.state->is_online);
            }
            device.set_is24(view.is24);
            break;
        case qv::InterfaceKind::Boot: device.set_dev_type(driver::PxrBoot); break;
        case qv::InterfaceKind::Vendor: device.set_dev_type(driver::PxrVender); break;
    }
    return device;
}

DriverService::DriverService(std::shared_ptr<qv::DeviceManager> manager) : manager_(std::move(manager)) {
    // Every update is the whole list, taken with the hub's lock, so a stream that fell
    // behind catches up with the next, and one opened meanwhile starts from it.
    manager_->on_devices([this](const qv::DeviceListUpdate& update) {
        dev_list_hub_->publish_with([&] {
            devices_.clear_dev_list();
            for (const auto& view : update.devices) *devices_.add_dev_list() = to_proto_device(view);
            devices_.set_type(event_type(update.why));
            return encode(devices_);
        });
    });
    // The lambda holds its own copy of the hub pointer, so it does not depend on this object's
    // lifetime.
    manager_->on_vendor_message([hub = vendor_hub_](const qv::VendorMessage& message) {
        driver::VenderRaw raw;
        raw.set_raw(std::string(message.raw.begin(), message.raw.end()));
        hub->publish(encode(raw));
    });
    system_info_ = std::jthread([hub = system_info_hub_](std::stop_token stop) {
        rt::name_this_thread("qv-system");
        system_info_loop(hub, stop);
    });
}

// system_info_ is declared last, so it is destroyed first: the jthread requests a stop and joins
// before the hubs and devices_ go.
DriverService::~DriverService() = default;

void DriverService::open_device_list(std::shared_ptr<StreamSink> stream) {
    dev_list_hub_->open(std::move(stream), [&] {
        // The list is copied, so devices_ keeps the type of the last update; only this first
        // message says Init.
        auto list = devices_;
        list.set_type(driver::Init);
        return encode(list);
    });
}

void DriverService::send_msg(driver::SendMsg request, Reply<driver::SendMsgRes> reply) {
    driver::SendMsgRes response;
    auto listed = manager_->find(request.device_path());
    if (!listed) {
        response.set_err(text::kPathNotFound);
        reply(response);
        return;
    }
    if (listed->kind == qv::InterfaceKind::Vendor) {
        response.set_err(text::kCannotSendToVendor);
        reply(response);
        return;
    }
    // The checksum kind is worked out on gRPC's thread before the task is posted, so the task
    // captures only values.
    const auto kind = qv::check_sum_kind_of(request.check_sum_type());
    const auto posted = listed->owner->post(
        [reply, kind, frame = qv::Bytes(request.msg().begin(), request.msg().end())](qv::Session* session) {
            if (reply.gone()) return;
            driver::SendMsgRes response;
            // Starts as gone_error: a null session, or one with neither keyboard nor boot, answers
            // with that error.
            rt::Result<void> sent = qv::gone_error();
            if (session && session->keyboard)
                sent = session->keyboard->send_msg(frame, kind);
            else if (session && session->boot)
                sent = session->boot->send_raw(frame, kind);
            if (!sent) response.set_err(sent.error().text);
            reply(response);
        });
    // When Queued, the posted task answers. In every other case the call is answered here with the
    // refusal.
    if (posted == qv::InterfaceOwner::Posted::Queued) return;
    response.set_err(refusal(posted));
    reply(response);
}

void DriverService::read_msg(driver::ReadMsg request, Reply<driver::ReadMsgRes> reply) {
    // Logged before the lookup, so a request for an unknown path shows on the console too.
    console::out(text::kGotRequest + render_read_request(request, reply.call()));
    driver::ReadMsgRes response;
    auto listed = manager_->find(request.device_path());
    if (!listed) {
        response.set_err(text::kPathNotFound);
        reply(response);
        return;
    }
    if (listed->kind == qv::InterfaceKind::Vendor) {
        response.set_err(text::kCannotReadFromVendor);
        reply(response);
        return;
    }
    const auto posted = listed->owner->post([reply](qv::Session* session) {
        if (reply.gone()) return;
        driver::ReadMsgRes response;
        rt::Result<qv::Frame> answer = qv::gone_error();
        if (session && session->keyboard)
            answer = session->keyboard->read_msg();
        else if (session && session->boot)
            answer = session->boot->read_raw();
        if (answer)
            response.set_msg(std::string(answer->begin(), answer->end()));
        else
            response.set_err(answer.error().text);
        reply(response);
    });
    if (posted == qv::InterfaceOwner::Posted::Queued) return;
    response.set_err(refusal(posted));
    reply(response);
}

// Always OK: the response says nothing of whether the mode was applied, as the
// application expects. It goes once the manager has recorded the change.
void DriverService::set_light_type(driver::SetLight request, Reply<driver::Empty> reply) {
    // light_type 1 selects a screen with screen_id and 2 selects other. Any other value, such as 0
    // or 3, falls back to music2.
    const auto type = request.light_type() == 1   ? qv::LightType::screen(request.screen_id())
                      : request.light_type() == 2 ? qv::LightType::other()
                                                  : qv::LightType::music2();
    manager_->apply_light_type(request.device_path(), type, [reply] { reply(driver::Empty{}); });
}

Methods DriverService::methods() {
    // The vendor and system-info streams register with the hub alone. The device list goes through
    // open_device_list so that it queues the Init list.
    const auto opener = [](std::shared_ptr<StreamHub> hub) {
        return streaming<driver::Empty>(hub, [hub](driver::Empty, auto stream) { hub->open(std::move(stream)); });
    };
    // Aggregate initialisation by position: the order must match the Methods fields
    // (watch_dev_list, watch_vender, watch_system_info, send_msg, read_msg, set_light_type), or
    // the handlers are swapped.
    return {
        streaming<driver::Empty>(dev_list_hub_,
                                 [this](driver::Empty, auto stream) { open_device_list(std::move(stream)); }),
        opener(vendor_hub_),
        opener(system_info_hub_),
        unary<driver::SendMsg, driver::SendMsgRes>(
            [this](auto request, auto reply) { send_msg(std::move(request), std::move(reply)); }),
        unary<driver::ReadMsg, driver::ReadMsgRes>(
            [this](auto request, auto reply) { read_msg(std::move(request), std::move(reply)); }),
        unary<driver::SetLight, driver::Empty>(
            [this](auto request, auto reply) { set_light_type(std::move(request), std::move(reply)); }),
    };
}

}  // namespace rpc
