/*
 * Enumerates with hid_enumerate, adds to each node what sysfs tells about it, opens through
 * hid_open_path, and wraps each hid_device in a handle that turns hidapi's negative results into
 * error texts. An absent backend that finds nothing, and the formatting of hidapi messages, sit
 * beside it.
 */
#include "hid/hid_backend.hpp"

#include "contract/texts.hpp"

#include <hidapi.h>

#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>

namespace qv {
namespace {

// hidapi reports its messages as wide strings; they reach clients as UTF-8 text.
std::string narrow(const wchar_t* message) {
    // A null message becomes empty, which hidapi_error_text turns into its fallback text.
    if (!message) return {};
    std::mbstate_t state{};
    const wchar_t* source = message;
    // With a null destination, this call only measures the byte length; -1 means some character
    // cannot be converted in the current locale.
    std::size_t length = std::wcsrtombs(nullptr, &source, 0, &state);
    if (length == static_cast<std::size_t>(-1)) return {};
    std::string out(length, '\0');
    source = message;
    // Writes exactly length bytes into the presized string, with no terminator.
    std::wcsrtombs(out.data(), &source, length, &state);
    return out;
}

// What hidapi does not say about a hidraw node, from sysfs: whether its USB device has
// only this one interface, and which plug of the node this is.
void describe_node(HidInterface& interface) {
    namespace fs = std::filesystem;
    // The node name follows the last slash, so "/dev/hidraw3" is looked up under
    // /sys/class/hidraw/hidraw3/device; without a slash, the defaults stay.
    const auto slash = interface.raw_path.rfind('/');
    if (slash == std::string::npos) return;
    std::error_code failed;
    // .../1-1/1-1:1.0/0003:VVVV:PPPP.NNNN: the HID device (numbered anew at every plug),
    // its USB interface, its USB device.
    const auto hid_device =
        fs::canonical("/sys/class/hidraw/" + interface.raw_path.substr(slash + 1) + "/device", failed);
    if (failed) return;
    interface.instance = hid_device.string();
    // Two parents up from the HID device is the USB device, which holds bNumInterfaces.
    std::ifstream count(hid_device.parent_path().parent_path() / "bNumInterfaces");
    int interfaces = 0;
    // An unreadable count leaves single_interface false.
    if (count >> interfaces) interface.single_interface = interfaces == 1;
}

// Lets unique_ptr call hid_close when the handle is destroyed.
struct DeviceCloser {
    void operator()(hid_device* device) const { hid_close(device); }
};

class HidapiHandle final : public HidHandle {
public:
    explicit HidapiHandle(hid_device* device) : device_(device) {}

    rt::Result<std::size_t> send_feature_report(std::span<const std::uint8_t> report) override {
        return checked(hid_send_feature_report(device_.get(), report.data(), report.size()));
    }
    rt::Result<std::size_t> get_feature_report(std::span<std::uint8_t> report) override {
        return checked(hid_get_feature_report(device_.get(), report.data(), report.size()));
    }
    rt::Result<std::size_t> read(std::span<std::uint8_t> report) override {
        return checked(hid_read(device_.get(), report.data(), report.size()));
    }

private:
    // hidapi signals failure with a negative value; the message is read from this device's own
    // error state.
    rt::Result<std::size_t> checked(int result) {
        if (result < 0) return rt::Error{hidapi_error_text(narrow(hid_error(device_.get())))};
        return static_cast<std::size_t>(result);
    }

    std::unique_ptr<hid_device, DeviceCloser> device_;
};

class HidapiBackend final : public HidBackend {
public:
    std::vector<HidInterface> enumerate() override {
        std::vector<HidInterface> found;
        // Vendor 0 and product 0 match every device. Each path is copied into a std::string before
        // the list is freed, and a null path becomes "".
        hid_device_info* all = hid_enumerate(0, 0);
        for (auto* entry = all; entry; entry = entry->next) {
            HidInterface interface {
                entry->path ? entry->path : "", entry->vendor_id, entry->product_id, entry->usage_page, entry->usage,
                    entry->interface_number, false, {}
            };
            describe_node(interface);
            found.push_back(std::move(interface));
        }
        hid_free_enumeration(all);
        return found;
    }

    rt::Result<std::unique_ptr<HidHandle>> open(const std::string& raw_path) override {
        hid_device* device = hid_open_path(raw_path.c_str());
        // hid_error(nullptr) reads the process-wide message that the failed open left.
        if (!device) return rt::Error{hidapi_error_text(narrow(hid_error(nullptr)))};
        return std::unique_ptr<HidHandle>(std::make_unique<HidapiHandle>(device));
    }
};

class AbsentBackend final : public HidBackend {
public:
    std::vector<HidInterface> enumerate() override { return {}; }
    rt::Result<std::unique_ptr<HidHandle>> open(const std::string&) override {
        return rt::Error{hidapi_error_text("")};
    }
};

}  // namespace

std::shared_ptr<HidBackend> make_absent_backend() { return std::make_shared<AbsentBackend>(); }

std::string hidapi_error_text(const std::string& library_message) {
    // An empty message gives the fallback constant; otherwise the prefix is added before the
    // message.
    if (library_message.empty()) return text::kHidapiNoMessage;
    return text::kHidapiError + library_message;
}

rt::Result<std::unique_ptr<HidBackend>> make_hidapi_backend() {
    // No backend is made unless hidapi initialised.
    if (hid_init() != 0) return rt::Error{text::kHidapiInitFailed};
    return std::unique_ptr<HidBackend>(std::make_unique<HidapiBackend>());
}

}  // namespace qv
