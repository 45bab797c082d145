#pragma once

#include "driver.pb.h"
#include "grpc_server/watchers.hpp"
#include "runtime/runtime.hpp"

namespace rpc {

// The implementation of driver.DriverGrpc, independent of the transport: handlers take
// decoded requests and give responses or stream receivers.
class DriverService {
public:
    // Starts the work that feeds the streams; returns at once.
    explicit DriverService(rt::Runtime& runtime);

    asio::awaitable<StreamReceiver<driver::VenderRaw>> watch_vender(const driver::Empty& request);
    asio::awaitable<StreamReceiver<driver::SystemInfo>> watch_system_info(const driver::Empty& request);

    // The lists, for the feeders and for tests.
    const WatcherListPtr<driver::DeviceList>& dev_list_watchers() const { return dev_list_watchers_; }
    const WatcherListPtr<driver::VenderRaw>& vender_watchers() const { return vender_watchers_; }
    const WatcherListPtr<driver::SystemInfo>& system_info_watchers() const { return system_info_watchers_; }

private:
    template <class Msg>
    static asio::awaitable<StreamReceiver<Msg>> open_stream(WatcherListPtr<Msg> list);

    rt::Runtime& runtime_;
    WatcherListPtr<driver::DeviceList> dev_list_watchers_ = std::make_shared<WatcherList<driver::DeviceList>>();
    WatcherListPtr<driver::VenderRaw> vender_watchers_ = std::make_shared<WatcherList<driver::VenderRaw>>();
    WatcherListPtr<driver::SystemInfo> system_info_watchers_ = std::make_shared<WatcherList<driver::SystemInfo>>();
};

}  // namespace rpc
