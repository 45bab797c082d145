/*
 * Samples memory, CPU load, temperature, disk usage and network traffic from the kernel's text
 * files under a chosen root. The constructor finds the disks, interfaces and thermal zone once and
 * takes a first reading. Each refresh rereads the figures and keeps the previous CPU ticks and
 * interface byte counters, so figures() reports CPU load and traffic as differences between the
 * last two refreshes. Disk sizes come from the injected query. sample_system_info keeps one
 * facility for the whole process behind a mutex.
 */
#include "system_info/system_info.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

namespace system_info {
namespace {

// Joins an absolute path onto root by dropping its leading "/": root "/tmp/t" and "/proc/stat"
// give "/tmp/t/proc/stat", and with root "/" the path is unchanged.
std::filesystem::path under(const std::filesystem::path& root, std::string_view absolute) {
    return root / std::filesystem::path(absolute).relative_path();
}

// Empty when the text is empty, does not start with a digit, or overflows 64 bits; characters
// after the digits are ignored.
std::optional<std::uint64_t> to_u64(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{}) return std::nullopt;
    return value;
}

// A counter that went backwards, for example after a reset, gives 0 rather than wrapping to a huge
// number.
std::uint64_t saturating_difference(std::uint64_t now, std::uint64_t before) {
    return now >= before ? now - before : 0;
}

// /proc/mounts escapes blanks in paths as octal (\040).
std::string unescape_mount_path(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape is a backslash and exactly three octal digits, so "\040" becomes a blank (code
        // 32). A backslash without three digits after it is copied as is.
        if (text[i] == '\\' && i + 4 <= text.size()) {
            int code = 0;
            auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 4, code, 8);
            if (ec == std::errc{} && end == text.data() + i + 4) {
                out.push_back(static_cast<char>(code));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

struct NetCounters {
    std::string name;
    std::optional<std::uint64_t> received, sent;  // bytes; empty when unreadable
};

// Every interface of /proc/net/dev with its byte counters.
std::vector<NetCounters> read_net_dev(const std::filesystem::path& root) {
    std::vector<NetCounters> found;
    std::ifstream dev(under(root, "/proc/net/dev"));
    for (std::string line; std::getline(dev, line);) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        // received: bytes packets errs drop fifo frame compressed multicast; then sent: bytes ...
        std::istringstream fields(line.substr(colon + 1));
        std::string field[9];
        for (auto& f : field) fields >> f;
        // field[0] is received bytes and field[8], the first sent field, is sent bytes. A short
        // line leaves fields empty, and so leaves those counters empty.
        found.push_back({name, to_u64(field[0]), to_u64(field[8])});
    }
    return found;
}

}  // namespace

std::optional<DiskSpace> statvfs_query(const std::filesystem::path& mount_point) {
    struct statvfs info {};
    if (::statvfs(mount_point.c_str(), &info) != 0) return std::nullopt;
    return DiskSpace{static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize,
                     static_cast<std::uint64_t>(info.f_bfree) * info.f_frsize};
}

SystemFacility::SystemFacility(std::filesystem::path root, DiskSpaceQuery disk_space)
    : root_(std::move(root)), disk_space_(std::move(disk_space)) {
    // Disks: every mounted block device, once each (a device mounted twice counts once).
    std::ifstream mounts(under(root_, "/proc/mounts"));
    std::set<std::string> devices;
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string device, mount_point;
        if (!(fields >> device >> mount_point)) continue;
        // Only real block devices count, so pseudo file systems such as proc and loop-mounted
        // images are left out.
        if (!device.starts_with("/dev/") || device.starts_with("/dev/loop")) continue;
        if (!devices.insert(device).second) continue;
        auto path = under(root_, unescape_mount_path(mount_point));
        // A mount whose size cannot be asked is not kept, so later refreshes never see it.
        if (auto space = disk_space_(path)) disks_.push_back({path, *space});
    }

    // Network interfaces other than loopback, in the order the kernel lists them.
    for (const auto& counters : read_net_dev(root_))
        if (counters.name != "lo") interfaces_.push_back({counters.name});

    // The first thermal zone, by number.
    std::error_code ec;
    std::optional<int> first;
    // The error_code overload gives an empty loop when the folder is missing, and the facility
    // then has no temperature.
    for (const auto& entry : std::filesystem::directory_iterator(under(root_, "/sys/class/thermal"), ec)) {
        auto name = entry.path().filename().string();
        if (!name.starts_with("thermal_zone")) continue;
        int number = 0;
        // 12 is the length of "thermal_zone". Only names with nothing but digits after it qualify,
        // and the numbers are compared as numbers, so thermal_zone2 wins over thermal_zone10.
        auto digits = std::string_view(name).substr(12);
        auto [end, parse_ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (parse_ec != std::errc{} || end != digits.data() + digits.size()) continue;
        if (!first || number < *first) {
            first = number;
            thermal_zone_ = entry.path();
        }
    }

    // On this first reading the previous CPU ticks and byte counters are still zero, so load
    // covers the time since boot and traffic covers the counters' whole totals.
    refresh();
}

void SystemFacility::refresh() {
    refresh_memory();
    refresh_cpu();
    refresh_temperature();
    refresh_disks();
    refresh_interfaces();
}

void SystemFacility::refresh_memory() {
    std::ifstream meminfo(under(root_, "/proc/meminfo"));
    std::optional<std::uint64_t> total_kib, available_kib;
    for (std::string line; std::getline(meminfo, line);) {
        std::istringstream fields(line);
        std::string key;
        std::uint64_t value = 0;
        if (!(fields >> key >> value)) continue;
        if (key == "MemTotal:") total_kib = value;
        if (key == "MemAvailable:") available_kib = value;
    }
    // Both keys must be present; otherwise the last good values stay.
    if (!total_kib || !available_kib) return;
    // Converts kiB to units of 1000 bytes: 16,000,000 kiB gives 16,384,000.
    memory_total_ = *total_kib * 1024 / 1000;
    memory_available_ = *available_kib * 1024 / 1000;
}

void SystemFacility::refresh_cpu() {
    std::ifstream stat(under(root_, "/proc/stat"));
    std::string label;
    // The first line of /proc/stat sums all processors. Any other start, or a short line, leaves
    // the load unchanged.
    if (!(stat >> label) || label != "cpu") return;
    // user nice system idle iowait irq softirq steal
    std::uint64_t ticks[8] = {};
    for (auto& tick : ticks)
        if (!(stat >> tick)) return;
    CpuTicks now;
    for (auto tick : ticks) now.total += tick;
    // Busy is everything except idle and iowait, the fourth and fifth values.
    now.busy = now.total - ticks[3] - ticks[4];
    cpu_previous_ = std::exchange(cpu_current_, now);
    auto total = saturating_difference(cpu_current_.total, cpu_previous_.total);
    auto busy = saturating_difference(cpu_current_.busy, cpu_previous_.busy);
    // Load over the span between the last two refreshes. For example, totals 1000 then 1100 with
    // busy 200 then 250 give 50 of 100 ticks, which is 50 %. If no ticks passed in between, the
    // load is 0.
    cpu_load_ = total == 0 ? 0.0f : static_cast<float>(busy) / static_cast<float>(total) * 100.0f;
}

void SystemFacility::refresh_temperature() {
    if (!thermal_zone_) return;
    std::ifstream file(*thermal_zone_ / "temp");
    long long millidegrees = 0;
    // The file holds thousandths of a degree, so 45500 gives 45.5. A failed read keeps the
    // previous temperature.
    if (file >> millidegrees) temperature_ = static_cast<float>(millidegrees) / 1000.0f;
}

void SystemFacility::refresh_disks() {
    for (auto& disk : disks_) {
        // A disk whose size read as zero stays at zero and is not asked again.
        if (disk.space.total == 0) continue;
        if (auto space = disk_space_(disk.mount_point)) disk.space = *space;
    }
}

void SystemFacility::refresh_interfaces() {
    for (const auto& counters : read_net_dev(root_)) {
        auto known =
            std::find_if(interfaces_.begin(), interfaces_.end(), [&](auto& i) { return i.name == counters.name; });
        // Interfaces that appeared after creation are ignored. A line with an unreadable counter
        // leaves that interface's figures as they were.
        if (known == interfaces_.end() || !counters.received || !counters.sent) continue;
        known->previous_received = std::exchange(known->received, *counters.received);
        known->previous_sent = std::exchange(known->sent, *counters.sent);
    }
}

SystemFigures SystemFacility::figures() const {
    SystemFigures info;

    std::uint64_t disk_total = 0, disk_free = 0;
    for (const auto& disk : disks_) {
        disk_total += disk.space.total;
        disk_free += disk.space.free;
    }
    info.disk_usage = static_cast<float>(disk_total - disk_free) / static_cast<float>(disk_total) * 100.0f;

    std::uint64_t sent = 0, received = 0;
    for (const auto& i : interfaces_) {
        // Bytes moved between the last two refreshes, summed over all kept interfaces.
        sent += saturating_difference(i.sent, i.previous_sent);
        received += saturating_difference(i.received, i.previous_received);
    }
    info.net_sent = sent;
    info.net_received = received;
    info.temperature = temperature_.value_or(0.0f);
    info.memory_usage =
        static_cast<float>(memory_total_ - memory_available_) / static_cast<float>(memory_total_) * 100.0f;
    info.cpu_usage = cpu_load_;
    return info;
}

SystemFigures sample_system_info() {
    static std::mutex lock;
    static std::optional<SystemFacility> facility;
    std::lock_guard guard(lock);
    // Construction refreshes once and the next line refreshes again, so on the first call CPU load
    // and traffic span only the moment between those two readings.
    if (!facility) facility.emplace("/");
    facility->refresh();
    return facility->figures();
}

}  // namespace system_info
