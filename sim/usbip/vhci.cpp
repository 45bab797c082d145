/*
 * Finds and uses the ports of the kernel's virtual USB host controller through sysfs.
 * read_vhci_ports parses the text of one status file, vhci_ports concatenates every status file of
 * the controller, and attach_to_vhci picks free USB 2 ports from that list. It then writes a port,
 * socket, device id and speed line to the controller's attach file, trying ports in turn until the
 * kernel accepts one.
 */
#include "vhci.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace usbip {
namespace {

const std::filesystem::path kController = "/sys/devices/platform/vhci_hcd.0";

}  // namespace

std::vector<VhciPort> read_vhci_ports(const std::string& status_text) {
    std::vector<VhciPort> ports;
    std::istringstream lines(status_text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        VhciPort port;
        // A line whose first three words do not parse (a second or third word that is not a
        // number, for one) fails extraction and is skipped, as is any row whose hub is neither
        // "hs" nor "ss".
        if (words >> port.hub >> port.port >> port.status && (port.hub == "hs" || port.hub == "ss"))
            ports.push_back(port);
    }
    return ports;
}

std::vector<VhciPort> vhci_ports() {
    // One status file per controller: status, status.1, ...
    std::vector<VhciPort> ports;
    std::error_code ec;
    // The error_code overload turns a missing controller directory into an empty loop instead of
    // an exception, so the result is then empty.
    for (const auto& entry : std::filesystem::directory_iterator(kController, ec)) {
        const auto name = entry.path().filename().string();
        if (name != "status" && !name.starts_with("status.")) continue;
        std::ifstream file(entry.path());
        std::stringstream text;
        text << file.rdbuf();
        for (const auto& port : read_vhci_ports(text.str())) ports.push_back(port);
    }
    return ports;
}

rt::Result<unsigned> attach_to_vhci(int socket, std::uint32_t device_id, std::uint32_t speed,
                                    std::optional<unsigned> preferred) {
    if (!std::filesystem::exists(kController / "attach"))
        return rt::Error{"no virtual USB host controller (modprobe vhci-hcd)"};
    auto ports = vhci_ports();
    std::erase_if(ports, [](const VhciPort& port) { return port.hub != "hs" || port.status != kVhciPortFree; });
    // Moves the preferred port to the front and keeps the others in order: ports 0,1,2,3 with 2
    // preferred become 2,0,1,3. A nullopt preference equals no port, so nothing moves.
    if (auto first =
            std::find_if(ports.begin(), ports.end(), [&](const VhciPort& port) { return port.port == preferred; });
        first != ports.end())
        std::rotate(ports.begin(), first, first + 1);
    std::string why = "no free USB 2 port on vhci-hcd";
    for (const auto& port : ports) {
        const auto line = std::to_string(port.port) + " " + std::to_string(socket) + " " + std::to_string(device_id) +
                          " " + std::to_string(speed);
        const int file = ::open((kController / "attach").c_str(), O_WRONLY | O_CLOEXEC);
        if (file < 0) return rt::Error{(kController / "attach").string() + ": " + std::strerror(errno)};
        const auto written = ::write(file, line.data(), line.size());
        const int error = errno;
        ::close(file);
        // Only a write of the whole line counts as an attach, and it returns that port.
        if (written == static_cast<ssize_t>(line.size())) return port.port;
        why = "attaching to port " + std::to_string(port.port) + ": " + std::strerror(error);
        // EBUSY means the port was taken since the status was read, so the next candidate is
        // tried. Any other error ends the search with that error as the reason.
        if (error != EBUSY) break;  // taken meanwhile: the next one
    }
    return rt::Error{why};
}

}  // namespace usbip
