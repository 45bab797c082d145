/*
 * Serves the driver's gRPC calls on top of the device manager. The constructor starts three
 * feeders: device-list events and vendor messages from the manager's broadcasts, and system
 * information samples from a blocking loop, each pushed to a watcher list. Stream handlers make a
 * bounded queue, register its sender with a list and return the receiver. Unary handlers find the
 * device by path and route by entry kind to its command object; vendor entries are refused.
 */
#include "grpc_server/driver_service.hpp"

#include "runtime/console.hpp"
#include "system_info/system_info.hpp"

namespace rpc {
namespace {

using qv::DevEvent;
using qv::EntryKind;

// A value outside the three enumerators falls through to Change.
driver::EventType event_type(DevEvent::Kind kind) {
    switch (kind) {
        case DevEvent::Kind::Add: return driver::Add;
        case DevEvent::Kind::Remove: return driver::Remove;
        case DevEvent::Kind::Change: return driver::Change;
    }
    return driver::Change;
}

// Only 1 and 2 pass through; any other request, negative or larger, becomes kind 0.
qv::CheckSumKind check_sum_kind(std::int32_t requested) {
    return requested == 1 || requested == 2 ? static_cast<qv::CheckSumKind>(requested) : 0;
}

// E.g. metadata a=1, b=2 renders as {"a": "1", "b": "2"}, in arrival order, followed by the
// message's one-line protobuf dump.
std::string render_read_request(const driver::ReadMsg& request, const CallInfo& call) {
    std::string text = "Request { metadata: {";
    for (std::size_t i = 0; i < call.metadata.size(); ++i)
        text += (i ? ", \"" : "\"") + call.metadata[i].first + "\": \"" + call.metadata[i].second + "\"";
    return text + "}, message: ReadMsg { " + request.ShortDebugString() + " }, extensions: {} }";
}

}  // namespace

asio::awaitable<void> dev_list_forwarder(rt::Broadcast<DevEvent>::Subscriber events,
                                         std::function<DeviceSnapshot()> snapshot,
                                         WatcherListPtr<driver::DeviceList> list) {
    // Runs until the broadcast closes; the list is read when the event is handled, so two quick
    // events may send the same list.
    for (;;) {
        auto received = co_await events.recv();
        if (std::holds_alternative<rt::Broadcast<DevEvent>::Closed>(received)) co_return;
        driver::DeviceList update;
        *update.mutable_dev_list() = snapshot();
        // Every update is a full list, so one that fell behind catches up with a fresh one.
        auto* event = std::get_if<DevEvent>(&received);
        // A receive that is neither Closed nor an event, which is the lag case, goes out as
        // Change.
        update.set_type(event ? event_type(event->kind) : driver::Change);
        co_await send_to_watchers(list, std::move(update));
    }
}

asio::awaitable<void> vender_forwarder(rt::Broadcast<qv::VenderMsg>::Subscriber messages,
                                       WatcherListPtr<driver::VenderRaw> list) {
    for (;;) {
        auto received = co_await messages.recv();
        if (std::holds_alternative<rt::Broadcast<qv::VenderMsg>::Closed>(received)) co_return;
        auto* message = std::get_if<qv::VenderMsg>(&received);
        if (!message) continue;  // fell behind: go on with the next message
        driver::VenderRaw raw;
        raw.set_raw(std::string(message->raw.begin(), message->raw.end()));
        co_await send_to_watchers(list, std::move(raw));
    }
}

rt::Result<qv::DeviceEntryPtr> find_device_by_path(qv::DevManager& manager, std::string path) {
    // The registry stays locked for the whole scan and is released on return.
    auto registry = manager.get_devices();
    auto locked = registry->lock();
    for (const auto& entry : locked->entries)
        if (entry->info().path == path) return entry;
    // The error text is the fixed constant; the path is not appended.
    return rt::Error{kPathNotFound};
}

driver::Device to_proto_device(const qv::DeviceEntry& entry) {
    driver::Device device;
    device.set_path(entry.info().path);
    switch (entry.kind) {
        case EntryKind::PXRKeyboard: {
            device.set_dev_type(driver::PxrKeyboard);
            // Only what the device has cached; the keyboard is not asked.
            device.set_id(static_cast<std::int32_t>(entry.command->cached_id().value_or(0)));
            // Without a stored state, battery and online stay at their protobuf defaults.
            if (auto state = entry.command->stored_battery_state()) {
                device.set_battery(state->battery);
                device.set_is_online(state->is_online);
            }
            device.set_is24(entry.command->cached_is24().value_or(false));
            break;
        }
        // Boot and vendor entries carry only path and type.
        case EntryKind::PXRBoot: device.set_dev_type(driver::PxrBoot); break;
        case EntryKind::PXRVender: device.set_dev_type(driver::PxrVender); break;
    }
    return device;
}

DeviceSnapshot dev_list_snapshot(qv::DevManager& manager) {
    DeviceSnapshot devices;
    auto registry = manager.get_devices();
    auto locked = registry->lock();
    // Registry order, read under one lock, so the list is consistent.
    for (const auto& entry : locked->entries) *devices.Add() = to_proto_device(*entry);
    return devices;
}

DriverService::DriverService(rt::Runtime& runtime, std::shared_ptr<qv::DevManager> manager)
    : runtime_(runtime), manager_(std::move(manager)) {
    // Subscribing starts the device side.
    runtime_.spawn(dev_list_forwarder(
        manager_->get_watcher(), [manager = manager_] { return dev_list_snapshot(*manager); }, dev_list_watchers_));
    runtime_.spawn(vender_forwarder(manager_->get_vender_watcher(), vender_watchers_));
    // The loop blocks, so it runs on a blocking thread and ends through the token; each sample
    // goes back to the runtime as its own send task.
    runtime_.spawn_blocking([&runtime = runtime_, list = system_info_watchers_](std::stop_token stop) {
        system_info::system_info_loop(
            [&runtime, list](driver::SystemInfo sample) {
                // One delivery task per sample; the list's mutex keeps them in order.
                runtime.spawn(send_to_watchers(list, std::move(sample)));
            },
            stop);
    });
}

template <class Msg>
asio::awaitable<StreamReceiver<Msg>> DriverService::open_stream(WatcherListPtr<Msg> list) {
    // A fresh queue per stream: the receiver goes to the transport, the sender joins the list the
    // feeder writes to.
    auto [sender, receiver] = rt::BoundedQueue<Msg>::make(kStreamQueueCapacity);
    co_await register_watcher(list, std::move(sender));
    co_return std::move(receiver);
}

asio::awaitable<StreamReceiver<driver::DeviceList>> DriverService::watch_dev_list(const driver::Empty&) {
    // Unlike open_stream, an Init snapshot is queued before registration, so it comes ahead of
    // every Add, Remove or Change this watcher gets.
    auto [sender, receiver] = rt::BoundedQueue<driver::DeviceList>::make(kStreamQueueCapacity);
    driver::DeviceList init;
    *init.mutable_dev_list() = dev_list_snapshot(*manager_);
    init.set_type(driver::Init);
    (void)sender.try_send(std::move(init));  // the queue is new and empty
    co_await register_watcher(dev_list_watchers_, std::move(sender));
    co_return std::move(receiver);
}

asio::awaitable<StreamReceiver<driver::VenderRaw>> DriverService::watch_vender(const driver::Empty&) {
    return open_stream(vender_watchers_);
}

asio::awaitable<StreamReceiver<driver::SystemInfo>> DriverService::watch_system_info(const driver::Empty&) {
    return open_stream(system_info_watchers_);
}

asio::awaitable<driver::SendMsgRes> DriverService::send_msg(driver::SendMsg request) {
    driver::SendMsgRes response;
    const auto kind = check_sum_kind(request.check_sum_type());
    auto entry = find_device_by_path(*manager_, request.device_path());
    if (!entry) {
        response.set_err(entry.error().text);
        co_return response;
    }
    qv::Bytes frame(request.msg().begin(), request.msg().end());
    // Preset to the vendor refusal, which stays for vendor interfaces; keyboards take the framed
    // send, boot entries the raw one.
    rt::Result<void> sent = rt::Error{kCannotSendToVender};
    switch ((*entry)->kind) {
        case EntryKind::PXRKeyboard: sent = co_await (*entry)->command->send_msg(std::move(frame), kind); break;
        case EntryKind::PXRBoot: sent = co_await (*entry)->command->send_raw(std::move(frame), kind); break;
        case EntryKind::PXRVender: break;
    }
    if (!sent) response.set_err(sent.error().text);
    co_return response;
}

asio::awaitable<driver::ReadMsgRes> DriverService::read_msg(driver::ReadMsg request, CallInfo call) {
    console::out("Got a request: " + render_read_request(request, call));
    driver::ReadMsgRes response;
    auto entry = find_device_by_path(*manager_, request.device_path());
    if (!entry) {
        response.set_err(entry.error().text);
        co_return response;
    }
    // Same routing as send_msg: keyboards read a message, boot entries raw bytes, vendor entries
    // keep the preset error.
    rt::Result<qv::Frame> answer = rt::Error{kCannotReadFromVender};
    switch ((*entry)->kind) {
        case EntryKind::PXRKeyboard: answer = co_await (*entry)->command->read_msg(); break;
        case EntryKind::PXRBoot: answer = co_await (*entry)->command->read_raw(); break;
        case EntryKind::PXRVender: break;
    }
    if (answer) response.set_msg(std::string(answer->begin(), answer->end()));
    else response.set_err(answer.error().text);
    co_return response;
}

asio::awaitable<driver::Empty> DriverService::set_light_type(driver::SetLight request) {
    auto entry = find_device_by_path(*manager_, request.device_path());
    if (!entry) {
        // A failed lookup is only printed; the caller still gets an empty success.
        console::out("EEEE \"" + entry.error().text + "\"");
        co_return driver::Empty{};
    }
    // light_type 1 picks screen `screen_id`, 2 the other type, and any other value, 0 included,
    // music2.
    const auto type = request.light_type() == 1   ? qv::LightType::screen(request.screen_id())
                      : request.light_type() == 2 ? qv::LightType::other()
                                                  : qv::LightType::music2();
    co_await manager_->apply_light_type(*entry, type);
    co_return driver::Empty{};
}

}  // namespace rpc
