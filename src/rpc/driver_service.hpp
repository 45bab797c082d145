#pragma once

#include "devices/device_manager.hpp"
#include "driver.pb.h"
#include "rpc/call.hpp"
#include "rpc/endpoint.hpp"
#include "rpc/stream_hub.hpp"

#include <memory>
#include <thread>

namespace rpc {

// What a stream that stops reading may have pending. State streams keep the newest
// value in place of the last; the vendor stream, whose reports are events, ends when full.
inline constexpr std::size_t kStateBacklog = 4;
inline constexpr std::size_t kEventBacklog = 1024;

// What a call to a keyboard gets when as many calls wait for it already.
inline constexpr char kBusy[] = "the keyboard is busy: 64 calls are waiting for it already; try again later";

// The entry as the wire shows it: only what the registry knows, nothing is asked.
driver::Device to_proto_device(const qv::DeviceView& view);

// How a readMsg request shows on the console, after text::kGotRequest: one line, whatever
// the client sent.
std::string render_read_request(const driver::ReadMsg& request, const CallInfo& call);

// The handlers of driver.DriverGrpc, independent of the transport. They only hand work
// on: a call to a keyboard goes to the keyboard's owner, which answers; a light mode to
// the device manager. Streams are fed by the device manager's thread (device list,
// vendor reports) and by a thread of the system figures' own (qv-system).
class DriverService {
public:
    // Listens to the manager (before it starts) and starts the system figures' thread.
    explicit DriverService(std::shared_ptr<qv::DeviceManager> manager);
    ~DriverService();
    DriverService(const DriverService&) = delete;
    DriverService& operator=(const DriverService&) = delete;

    Methods methods();

    void send_msg(driver::SendMsg request, Reply<driver::SendMsgRes> reply);
    void read_msg(driver::ReadMsg request, Reply<driver::ReadMsgRes> reply);
    void set_light_type(driver::SetLight request, Reply<driver::Empty> reply);

private:
    void open_device_list(std::shared_ptr<StreamSink> stream);

    std::shared_ptr<qv::DeviceManager> manager_;
    std::shared_ptr<StreamHub> dev_list_hub_ = std::make_shared<StreamHub>(kStateBacklog, StreamPolicy::ReplaceNewest);
    std::shared_ptr<StreamHub> vendor_hub_ = std::make_shared<StreamHub>(kEventBacklog, StreamPolicy::End);
    std::shared_ptr<StreamHub> system_info_hub_ =
        std::make_shared<StreamHub>(kStateBacklog, StreamPolicy::ReplaceNewest);
    driver::DeviceList devices_;  // the newest list; under the device-list hub's lock
    std::jthread system_info_;
};

}  // namespace rpc
