// hidapi enumerates: its view of usage pages, usages and interface numbers is the one
// the device tables are written in. Transfers go to the hidraw node directly, with the
// same calls hidapi makes and the same messages, because a hidapi read cannot be ended
// from another thread (closing a vendor interface would wait for its next report) and
// hidapi keeps the message of a failed open in process-wide state.

#include "hid/hid_backend.hpp"

#include "contract/texts.hpp"

#include <fcntl.h>
#include <hidapi.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace qv {
namespace {

std::string error_text(const std::string& message) { return hidapi_error_text(message); }

// The HID device behind a node: .../1-1/1-1:1.0/0003:VVVV:PPPP.NNNN, numbered anew at every
// plug, so it tells this plug of the node from an earlier one.
std::string hid_device_of(const std::filesystem::path& node_in_sysfs) {
    std::error_code failed;
    auto device = std::filesystem::canonical(node_in_sysfs / "device", failed);
    return failed ? std::string() : device.string();
}

// What hidapi does not say about a hidraw node, from sysfs: whether its USB device has
// only this one interface, and which plug of the node this is.
void describe_node(HidInterface& interface) {
    const auto slash = interface.raw_path.rfind('/');
    if (slash == std::string::npos) return;
    interface.instance = hid_device_of("/sys/class/hidraw/" + interface.raw_path.substr(slash + 1));
    if (interface.instance.empty()) return;
    // The HID device's parent is its USB interface, whose parent is the USB device.
    std::ifstream count(std::filesystem::path(interface.instance).parent_path().parent_path() / "bNumInterfaces");
    int interfaces = 0;
    if (count >> interfaces) interface.single_interface = interfaces == 1;
}

class HidrawHandle final : public HidHandle {
public:
    HidrawHandle(int fd, std::string instance)
        : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), instance_(std::move(instance)) {}
    ~HidrawHandle() override {
        ::close(fd_);
        if (wake_ >= 0) ::close(wake_);
    }
    HidrawHandle(const HidrawHandle&) = delete;
    HidrawHandle& operator=(const HidrawHandle&) = delete;

    rt::Result<std::size_t> send_feature_report(std::span<const std::uint8_t> report) override {
        const int sent = ::ioctl(fd_, HIDIOCSFEATURE(report.size()), report.data());
        if (sent < 0) return rt::Error{error_text(std::string("ioctl (SFEATURE): ") + std::strerror(errno))};
        return static_cast<std::size_t>(sent);
    }

    rt::Result<std::size_t> get_feature_report(std::span<std::uint8_t> report) override {
        const int got = ::ioctl(fd_, HIDIOCGFEATURE(report.size()), report.data());
        if (got < 0) return rt::Error{error_text(std::string("ioctl (GFEATURE): ") + std::strerror(errno))};
        return static_cast<std::size_t>(got);
    }

    rt::Result<std::size_t> read(std::span<std::uint8_t> report) override {
        pollfd waiting[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        for (;;) {
            const int ready = ::poll(waiting, wake_ >= 0 ? 2 : 1, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return rt::Error{error_text(std::strerror(errno))};
            if (waiting[1].revents) return rt::Error{"interrupted"};
            if (waiting[0].revents & (POLLERR | POLLHUP | POLLNVAL))
                return rt::Error{error_text("hid_read_timeout: unexpected poll error (device disconnected)")};
            const auto got = ::read(fd_, report.data(), report.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got < 0) return rt::Error{error_text(std::strerror(errno))};
            return static_cast<std::size_t>(got);
        }
    }

    void interrupt() override {
        if (wake_ >= 0) (void)::eventfd_write(wake_, 1);
    }

    std::string instance() const override { return instance_; }

private:
    int fd_;
    int wake_;
    std::string instance_;
};

class HidrawBackend final : public HidBackend {
public:
    std::vector<HidInterface> enumerate() override {
        std::vector<HidInterface> found;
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
        const int fd = ::open(raw_path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return rt::Error{
                error_text("Failed to open a device with path '" + raw_path + "': " + std::strerror(errno))};
        // As hidapi does: a node that has no report descriptor is no hidraw node.
        int descriptor_size = 0;
        struct stat status {};
        if (::ioctl(fd, HIDIOCGRDESCSIZE, &descriptor_size) < 0 || ::fstat(fd, &status) != 0) {
            const std::string why = std::strerror(errno);
            ::close(fd);
            return rt::Error{
                error_text("ioctl(GRDESCSIZE) error for '" + raw_path + "', not a HIDRAW device?: " + why)};
        }
        const auto node =
            "/sys/dev/char/" + std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev));
        return std::unique_ptr<HidHandle>(std::make_unique<HidrawHandle>(fd, hid_device_of(node)));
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
    if (library_message.empty()) return text::kHidapiNoMessage;
    return text::kHidapiError + library_message;
}

rt::Result<std::unique_ptr<HidBackend>> make_hidraw_backend() {
    if (hid_init() != 0) return rt::Error{text::kHidapiInitFailed};
    return std::unique_ptr<HidBackend>(std::make_unique<HidrawBackend>());
}

}  // namespace qv
