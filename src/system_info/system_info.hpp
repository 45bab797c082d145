#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace system_info {

// One sample of the machine's figures.
struct SystemFigures {
    float disk_usage = 0;        // percent of all disk space that is not free
    std::uint64_t net_sent = 0;  // bytes, all interfaces but loopback, since the previous sample
    std::uint64_t net_received = 0;
    float temperature = 0;   // degrees Celsius of the first thermal zone; 0 without one
    float memory_usage = 0;  // percent of physical memory in use
    float cpu_usage = 0;     // percent, all processors together
};

struct DiskSpace {
    std::uint64_t total = 0;
    std::uint64_t free = 0;  // all free bytes, not only those the caller may use
};

// Asks the file system that holds a path for its size; empty when it cannot be asked.
using DiskSpaceQuery = std::function<std::optional<DiskSpace>(const std::filesystem::path&)>;
std::optional<DiskSpace> statvfs_query(const std::filesystem::path& mount_point);

// The machine's figures, kept from one refresh to the next. Disks and network
// interfaces are found once, at creation; refreshes only update their figures.
// Everything is read below `root` ("/" in the service, a folder of files in tests).
class SystemFacility {
public:
    explicit SystemFacility(std::filesystem::path root, DiskSpaceQuery disk_space = statvfs_query);

    void refresh();
    SystemFigures figures() const;

private:
    struct Disk {
        std::filesystem::path mount_point;
        DiskSpace space;
    };
    struct Interface {
        std::string name;
        std::uint64_t sent = 0, received = 0;
        std::uint64_t previous_sent = 0, previous_received = 0;
    };
    struct CpuTicks {
        std::uint64_t busy = 0, total = 0;
    };

    void refresh_memory();
    void refresh_cpu();
    void refresh_temperature();
    void refresh_disks();
    void refresh_interfaces();

    std::filesystem::path root_;
    DiskSpaceQuery disk_space_;
    std::vector<Disk> disks_;
    std::vector<Interface> interfaces_;
    std::uint64_t memory_total_ = 0, memory_available_ = 0;  // units of 1000 bytes
    CpuTicks cpu_previous_, cpu_current_;
    float cpu_load_ = 0;
    std::optional<float> temperature_;
    std::optional<std::filesystem::path> thermal_zone_;
};

// Refreshes the process-wide facility (created, with a first measurement, on the
// first call) and returns one sample. Blocks; call it from a blocking thread.
SystemFigures sample_system_info();

}  // namespace system_info
