// The service: serves driver.DriverGrpc on loopback port 3814 until the process is
// ended from outside. It takes no arguments and reads no configuration.

#include "grpc_server/server.hpp"
#include "qv_dev_manger/qv_dev_manger.hpp"
#include "qv_hid_device/hid_backend.hpp"
#include "qv_usb_detect/usb_facility.hpp"
#include "runtime/console.hpp"
#include "runtime/runtime.hpp"

#include <exception>
#include <optional>

int main() {
    std::optional<rt::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception&) {
        console::err("Failed building the Runtime");
        return 1;
    }

    auto hidapi = qv::make_hidapi_backend();
    if (!hidapi) console::err(hidapi.error().text);  // no keyboards; the rest still serves
    auto hid = std::make_shared<qv::HidApi>(hidapi ? std::shared_ptr<qv::HidBackend>(std::move(*hidapi))
                                                   : qv::make_absent_backend());
    auto manager = std::make_shared<qv::DevManager>(*runtime, std::move(hid), qv::make_udev_facility());
    return rpc::serve_driver(*runtime, std::move(manager));
}
