#pragma once

#include "devices/device_manager.hpp"
#include "driver.pb.h"
#include "rpc/call.hpp"
#include "rpc/endpoint.hpp"
#include "rpc/stream_hub.hpp"
#include "runtime/runtime.hpp"

#include <memory>

namespace rpc {

// What a stream that stops reading may have pending. State streams keep the newest
// value in place of the last; the vendor stream, whose reports are events, ends when full.
inline constexpr std::size_t kStateBacklog = 4;
inline constexpr std::size_t kEventBacklog = 1024;

// The entry as the wire shows it: only what the device has cached, nothing is asked.
driver::Device to_proto_device(const qv::DeviceEntry& entry);
driver::DeviceList device_list(const qv::Registry& registry, driver::EventType type);

// How a readMsg request shows on the console, after text::kGotRequest: one line, whatever
// the client sent.
std::string render_read_request(const driver::ReadMsg& request, const CallInfo& call);

// Feeds the device-list streams from the registry's changes: every update is the whole
// list, taken under the hub's lock, so one that fell behind catches up with the next.
// The registry (the device manager's) outlives it: it ends when the registry's channel closes.
asio::awaitable<void> forward_device_events(rt::Broadcast<qv::DevEvent>::Subscriber events, qv::Registry& registry,
                                            std::shared_ptr<StreamHub> hub);

// The handlers of driver.DriverGrpc, independent of the transport.
class DriverService {
public:
    // Starts the work that feeds the streams; returns at once.
    DriverService(rt::Runtime& runtime, std::shared_ptr<qv::DeviceManager> manager);
    DriverService(const DriverService&) = delete;
    DriverService& operator=(const DriverService&) = delete;

    MethodTable methods();

    std::shared_ptr<StreamBacklog> watch_dev_list();
    std::shared_ptr<StreamBacklog> watch_vendor() { return vendor_hub_->open(); }
    std::shared_ptr<StreamBacklog> watch_system_info() { return system_info_hub_->open(); }
    asio::awaitable<driver::SendMsgRes> send_msg(driver::SendMsg request);
    asio::awaitable<driver::ReadMsgRes> read_msg(driver::ReadMsg request, const CallInfo& call);
    asio::awaitable<driver::Empty> set_light_type(driver::SetLight request);

private:
    rt::Runtime& runtime_;
    std::shared_ptr<qv::DeviceManager> manager_;
    std::shared_ptr<StreamHub> dev_list_hub_ =
        std::make_shared<StreamHub>(kStateBacklog, StreamBacklog::WhenFull::ReplaceNewest);
    std::shared_ptr<StreamHub> vendor_hub_ = std::make_shared<StreamHub>(kEventBacklog, StreamBacklog::WhenFull::End);
    std::shared_ptr<StreamHub> system_info_hub_ =
        std::make_shared<StreamHub>(kStateBacklog, StreamBacklog::WhenFull::ReplaceNewest);
};

}  // namespace rpc
