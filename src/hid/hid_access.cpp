#include "hid/hid_access.hpp"

namespace qv {
namespace {

// Paths are plain ASCII on Linux; an interface whose path is not valid UTF-8 cannot be
// named on the wire and is skipped.
bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t extra = lead < 0x80             ? 0
                                  : (lead & 0xE0) == 0xC0 ? 1
                                  : (lead & 0xF0) == 0xE0 ? 2
                                  : (lead & 0xF8) == 0xF0 ? 3
                                                          : 4;
        if (extra == 4 || text.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace

std::vector<DeviceInfo> HidAccess::enumerate(const Classifier& classify) {
    std::vector<DeviceInfo> found;
    for (const auto& interface : backend_->enumerate()) {
        if (!valid_utf8(interface.raw_path)) continue;
        for (auto kind : classify(interface)) found.push_back(DeviceInfo::from(interface, kind));
    }
    return found;
}

rt::Result<std::unique_ptr<HidHandle>> HidAccess::open(const DeviceInfo& info) {
    return backend_->open(info.hid_raw_path);
}

}  // namespace qv
