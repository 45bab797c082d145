#pragma once

#include "driver.pb.h"
#include "grpc_server/endpoint.hpp"
#include "grpc_server/watchers.hpp"
#include "qv_dev_manger/qv_dev_manger.hpp"
#include "runtime/runtime.hpp"

namespace rpc {

inline constexpr const char* kPathNotFound = "cant find path ";
inline constexpr const char* kCannotSendToVender = "cant sent msg to vender";
inline constexpr const char* kCannotReadFromVender = "cant read msg from vender";

// The first registry entry whose path equals `path` byte for byte.
rt::Result<qv::DeviceEntryPtr> find_device_by_path(qv::DevManager& manager, std::string path);

using DeviceSnapshot = google::protobuf::RepeatedPtrField<driver::Device>;
driver::Device to_proto_device(const qv::DeviceEntry& entry);
DeviceSnapshot dev_list_snapshot(qv::DevManager& manager);

// Feed the device-list and vendor streams from the device manager's channels, for the
// life of the process.
asio::awaitable<void> dev_list_forwarder(rt::Broadcast<qv::DevEvent>::Subscriber events,
                                         std::function<DeviceSnapshot()> snapshot,
                                         WatcherListPtr<driver::DeviceList> list);
asio::awaitable<void> vender_forwarder(rt::Broadcast<qv::VenderMsg>::Subscriber messages,
                                       WatcherListPtr<driver::VenderRaw> list);

// The implementation of driver.DriverGrpc, independent of the transport: handlers take
// decoded requests and give responses or stream receivers.
class DriverService {
public:
    // Starts the work that feeds the streams; returns at once.
    DriverService(rt::Runtime& runtime, std::shared_ptr<qv::DevManager> manager);

    asio::awaitable<StreamReceiver<driver::DeviceList>> watch_dev_list(const driver::Empty& request);
    asio::awaitable<StreamReceiver<driver::VenderRaw>> watch_vender(const driver::Empty& request);
    asio::awaitable<StreamReceiver<driver::SystemInfo>> watch_system_info(const driver::Empty& request);
    asio::awaitable<driver::SendMsgRes> send_msg(driver::SendMsg request);
    asio::awaitable<driver::ReadMsgRes> read_msg(driver::ReadMsg request, CallInfo call);
    asio::awaitable<driver::Empty> set_light_type(driver::SetLight request);

private:
    template <class Msg>
    static asio::awaitable<StreamReceiver<Msg>> open_stream(WatcherListPtr<Msg> list);

    rt::Runtime& runtime_;
    std::shared_ptr<qv::DevManager> manager_;
    WatcherListPtr<driver::DeviceList> dev_list_watchers_ = std::make_shared<WatcherList<driver::DeviceList>>();
    WatcherListPtr<driver::VenderRaw> vender_watchers_ = std::make_shared<WatcherList<driver::VenderRaw>>();
    WatcherListPtr<driver::SystemInfo> system_info_watchers_ = std::make_shared<WatcherList<driver::SystemInfo>>();
};

}  // namespace rpc
