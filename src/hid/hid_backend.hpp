#pragma once

// The one seam between the service and the HID library: enumerate, open by path,
// feature reports both ways, blocking input-report reads, and the library's error
// texts. The service uses hidapi behind it; simulated keyboards plug in here.

#include "hid/device_info.hpp"
#include "runtime/result.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qv {

// One opened interface. Calls block; the caller serialises them.
class HidHandle {
public:
    virtual ~HidHandle() = default;
    // Each returns the byte count the library reports, or the library's own message.
    virtual rt::Result<std::size_t> send_feature_report(std::span<const std::uint8_t> report) = 0;
    virtual rt::Result<std::size_t> get_feature_report(std::span<std::uint8_t> report) = 0;
    virtual rt::Result<std::size_t> read(std::span<std::uint8_t> report) = 0;  // waits for a report
};

class HidBackend {
public:
    virtual ~HidBackend() = default;
    virtual std::vector<HidInterface> enumerate() = 0;
    virtual rt::Result<std::unique_ptr<HidHandle>> open(const std::string& raw_path) = 0;
};

// hidapi on hidraw. Fails with "Failed to initialize hidapi (maybe initialized before?)".
rt::Result<std::unique_ptr<HidBackend>> make_hidapi_backend();

// A backend that finds nothing, for when the library cannot be initialised.
std::shared_ptr<HidBackend> make_absent_backend();

// Library messages become "hidapi error: {message}" (or the fallback when there is none).
std::string hidapi_error_text(const std::string& library_message);

}  // namespace qv
