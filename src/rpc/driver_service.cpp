#include "rpc/driver_service.hpp"

#include "contract/texts.hpp"
#include "runtime/console.hpp"
#include "system_info/system_info.hpp"

#include <chrono>

using namespace std::chrono_literals;

namespace rpc {
namespace {

driver::EventType event_type(qv::DevEvent::Kind kind) {
    switch (kind) {
        case qv::DevEvent::Kind::Add: return driver::Add;
        case qv::DevEvent::Kind::Remove: return driver::Remove;
        case qv::DevEvent::Kind::Change: return driver::Change;
    }
    return driver::Change;
}

// protobuf would write -0.0; the wire leaves every zero out.
float positive_zero(float value) { return value == 0.0f ? 0.0f : value; }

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
        if (!first) (void)system_info::sample_system_info();
        first = false;
        while (rt::sleep_or_stop(2s, stop) && hub->has_streams())
            hub->publish(encode(to_proto(system_info::sample_system_info())));
        if (stop.stop_requested()) return;
    }
}

}  // namespace

// The metadata is the client's own text: escaped, so that it cannot forge a console line
// (the message's text form escapes its strings itself).
std::string render_read_request(const driver::ReadMsg& request, const CallInfo& call) {
    std::string text = "Request { metadata: {";
    for (std::size_t i = 0; i < call.metadata.size(); ++i)
        text += (i ? ", \"" : "\"") + console::escaped(call.metadata[i].first) + "\": \"" +
                console::escaped(call.metadata[i].second) + "\"";
    return text + "}, message: ReadMsg { " + request.ShortDebugString() + " }, extensions: {} }";
}

driver::Device to_proto_device(const qv::DeviceEntry& entry) {
    driver::Device device;
    device.set_path(entry.path());
    std::visit(
        [&](const auto& opened) {
            using Opened = std::decay_t<decltype(*opened)>;
            if constexpr (std::is_same_v<Opened, qv::Keyboard>) {
                device.set_dev_type(driver::PxrKeyboard);
                device.set_id(static_cast<std::int32_t>(opened->cached_id().value_or(0)));
                if (auto state = opened->stored_battery_state()) {
                    device.set_battery(state->battery);
                    device.set_is_online(state->is_online);
                }
                device.set_is24(opened->cached_is24().value_or(false));
            } else if constexpr (std::is_same_v<Opened, qv::BootKeyboard>) {
                device.set_dev_type(driver::PxrBoot);
            } else {
                device.set_dev_type(driver::PxrVender);
            }
        },
        entry.device());
    return device;
}

driver::DeviceList device_list(const qv::Registry& registry, driver::EventType type) {
    driver::DeviceList list;
    for (const auto& entry : registry.entries()) *list.add_dev_list() = to_proto_device(*entry);
    list.set_type(type);
    return list;
}

asio::awaitable<void> forward_device_events(rt::Broadcast<qv::DevEvent>::Subscriber events, qv::Registry& registry,
                                            std::shared_ptr<StreamHub> hub) {
    for (;;) {
        auto received = co_await events.recv();
        if (std::holds_alternative<rt::Broadcast<qv::DevEvent>::Closed>(received)) co_return;
        // A lag names no event: the fresh full list goes out as a Change.
        auto* event = std::get_if<qv::DevEvent>(&received);
        const auto type = event ? event_type(event->kind) : driver::Change;
        hub->publish_with([&] { return encode(device_list(registry, type)); });
    }
}

DriverService::DriverService(rt::Runtime& runtime, std::shared_ptr<qv::DeviceManager> manager)
    : runtime_(runtime), manager_(std::move(manager)) {
    runtime_.spawn(forward_device_events(manager_->registry().subscribe(), manager_->registry(), dev_list_hub_));
    // Straight from each reader's thread: a report is never dropped on its way to a
    // stream that keeps reading.
    manager_->on_vendor_message([hub = vendor_hub_](const qv::VendorMessage& message) {
        driver::VenderRaw raw;
        raw.set_raw(std::string(message.raw.begin(), message.raw.end()));
        hub->publish(encode(raw));
    });
    runtime_.spawn_blocking([hub = system_info_hub_](std::stop_token stop) { system_info_loop(hub, stop); });
}

std::shared_ptr<StreamBacklog> DriverService::watch_dev_list() {
    auto& registry = manager_->registry();
    return dev_list_hub_->open([&] { return encode(device_list(registry, driver::Init)); });
}

asio::awaitable<driver::SendMsgRes> DriverService::send_msg(driver::SendMsg request) {
    driver::SendMsgRes response;
    const auto kind = qv::check_sum_kind_of(request.check_sum_type());
    auto entry = manager_->registry().find(request.device_path());
    if (!entry) {
        response.set_err(text::kPathNotFound);
        co_return response;
    }
    qv::Bytes frame(request.msg().begin(), request.msg().end());
    rt::Result<void> sent = rt::Error{text::kCannotSendToVendor};
    if (auto* keyboard = std::get_if<std::shared_ptr<qv::Keyboard>>(&entry->device()))
        sent = co_await (*keyboard)->send_msg(std::move(frame), kind);
    else if (auto* boot = std::get_if<std::shared_ptr<qv::BootKeyboard>>(&entry->device()))
        sent = co_await (*boot)->send_raw(std::move(frame), kind);
    if (!sent) response.set_err(sent.error().text);
    co_return response;
}

asio::awaitable<driver::ReadMsgRes> DriverService::read_msg(driver::ReadMsg request, const CallInfo& call) {
    console::out(text::kGotRequest + render_read_request(request, call));
    driver::ReadMsgRes response;
    auto entry = manager_->registry().find(request.device_path());
    if (!entry) {
        response.set_err(text::kPathNotFound);
        co_return response;
    }
    rt::Result<qv::Frame> answer = rt::Error{text::kCannotReadFromVendor};
    if (auto* keyboard = std::get_if<std::shared_ptr<qv::Keyboard>>(&entry->device()))
        answer = co_await (*keyboard)->read_msg();
    else if (auto* boot = std::get_if<std::shared_ptr<qv::BootKeyboard>>(&entry->device()))
        answer = co_await (*boot)->read_raw();
    if (answer)
        response.set_msg(std::string(answer->begin(), answer->end()));
    else
        response.set_err(answer.error().text);
    co_return response;
}

// Always OK: the response says nothing of whether the mode was applied, as the
// application expects.
asio::awaitable<driver::Empty> DriverService::set_light_type(driver::SetLight request) {
    auto entry = manager_->registry().find(request.device_path());
    if (!entry) {
        console::out(std::string(text::kLightPathError) + "\"" + text::kPathNotFound + "\"");
        co_return driver::Empty{};
    }
    const auto type = request.light_type() == 1   ? qv::LightType::screen(request.screen_id())
                      : request.light_type() == 2 ? qv::LightType::other()
                                                  : qv::LightType::music2();
    co_await manager_->apply_light_type(entry, type);
    co_return driver::Empty{};
}

MethodTable DriverService::methods() {
    constexpr std::string_view prefix = "/driver.DriverGrpc/";
    const auto path = [&](const char* method) { return std::string(prefix) + method; };
    MethodTable table;
    table.emplace(path("watchDevList"), streaming<driver::Empty>([this](driver::Empty) { return watch_dev_list(); }));
    table.emplace(path("watchVender"), streaming<driver::Empty>([this](driver::Empty) { return watch_vendor(); }));
    table.emplace(path("watchSystemInfo"),
                  streaming<driver::Empty>([this](driver::Empty) { return watch_system_info(); }));
    table.emplace(path("sendMsg"), unary<driver::SendMsg>([this](driver::SendMsg request, const CallInfo&) {
                      return send_msg(std::move(request));
                  }));
    table.emplace(path("readMsg"), unary<driver::ReadMsg>([this](driver::ReadMsg request, const CallInfo& call) {
                      return read_msg(std::move(request), call);
                  }));
    table.emplace(path("setLightType"), unary<driver::SetLight>([this](driver::SetLight request, const CallInfo&) {
                      return set_light_type(std::move(request));
                  }));
    return table;
}

}  // namespace rpc
