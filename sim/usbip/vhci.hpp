#pragma once

// The kernel's virtual USB host controller (vhci-hcd) through its sysfs files, as
// `usbip attach` uses them.

#include "runtime/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace usbip {

inline constexpr unsigned kVhciPortFree = 4;  // VDEV_ST_NULL

struct VhciPort {
    std::string hub;  // "hs" (USB 2) or "ss" (USB 3)
    unsigned port = 0;
    unsigned status = 0;
};

// The ports as the status files list them.
std::vector<VhciPort> read_vhci_ports(const std::string& status_text);

// The ports of vhci-hcd now; none when it is not loaded.
std::vector<VhciPort> vhci_ports();

// Hands the connection `socket` (the import done on it) to a free USB 2 port, `preferred`
// if it is free: the kernel takes the device on from there. The port, or why not.
rt::Result<unsigned> attach_to_vhci(int socket, std::uint32_t device_id, std::uint32_t speed,
                                    std::optional<unsigned> preferred = std::nullopt);

}  // namespace usbip
