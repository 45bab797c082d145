#pragma once

// The one seam between the service and the HID stack: enumerate, open by path, feature
// reports both ways, input-report reads that another thread can end, and hidapi's error
// texts. The service enumerates with hidapi and transfers on the hidraw nodes itself;
// simulated keyboards plug in here.

#include "hid/device_info.hpp"
#include "runtime/result.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qv {

// One opened interface. Transfers block, and belong to one thread (the interface's owner).
class HidHandle {
public:
    virtual ~HidHandle() = default;
    // Each returns the byte count the kernel reports, or hidapi's message for the failure.
    virtual rt::Result<std::size_t> send_feature_report(std::span<const std::uint8_t> report) = 0;
    virtual rt::Result<std::size_t> get_feature_report(std::span<std::uint8_t> report) = 0;
    // Waits for an input report; fails once `interrupt` was called.
    virtual rt::Result<std::size_t> read(std::span<std::uint8_t> report) = 0;
    // From any thread: ends a read waiting on the owner's thread, and every read after it.
    virtual void interrupt() = 0;
    // Which plug of the node this is (HidInterface::instance); empty when it cannot be told.
    virtual std::string instance() const = 0;
};

class HidBackend {
public:
    virtual ~HidBackend() = default;
    virtual std::vector<HidInterface> enumerate() = 0;
    virtual rt::Result<std::unique_ptr<HidHandle>> open(const std::string& raw_path) = 0;
};

// hidapi's enumeration of hidraw nodes, and transfers on the nodes themselves. Fails with
// "Failed to initialize hidapi (maybe initialized before?)".
rt::Result<std::unique_ptr<HidBackend>> make_hidraw_backend();

// A backend that finds nothing, for when the library cannot be initialised.
std::shared_ptr<HidBackend> make_absent_backend();

// hidapi's messages become "hidapi error: {message}" (or the fallback when there is none).
std::string hidapi_error_text(const std::string& library_message);

}  // namespace qv
