#include "grpc_server/driver_service.hpp"

#include "system_info/system_info.hpp"

namespace rpc {

DriverService::DriverService(rt::Runtime& runtime) : runtime_(runtime) {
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
    auto [sender, receiver] = rt::BoundedQueue<Msg>::make(kStreamQueueCapacity);
    co_await register_watcher(list, std::move(sender));
    co_return std::move(receiver);
}

asio::awaitable<StreamReceiver<driver::VenderRaw>> DriverService::watch_vender(const driver::Empty&) {
    return open_stream(vender_watchers_);
}

asio::awaitable<StreamReceiver<driver::SystemInfo>> DriverService::watch_system_info(const driver::Empty&) {
    return open_stream(system_info_watchers_);
}

}  // namespace rpc
