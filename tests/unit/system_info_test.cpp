/*
 * Tests the system figures against a fake machine: each test writes the /proc and /sys files the
 * facility reads below a temporary root, and serves disk space from a map instead of the real file
 * systems. The facility reads its counters once when built and again on refresh(), and figures()
 * reports the difference for CPU and network. Each test therefore changes files between facility()
 * and refresh() to set the deltas it expects.
 */
#include "system_info/system_info.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace {

// A machine made of files: the facility reads everything below `root`.
class FakeMachine : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid and the test name keep concurrent test processes and separate tests apart;
        // remove_all clears anything left from an earlier run.
        root = fs::temp_directory_path() / ("system_info_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        // Memory usage counts MemAvailable, not MemFree: (1000 - 250) / 1000 gives the 75 %
        // expected below.
        write("proc/meminfo", "MemTotal:        1000 kB\nMemFree:          100 kB\nMemAvailable:     250 kB\n");
        write("proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 100 0 100 800 0 0 0 0 0 0\n");
        // The list covers what disk usage must handle: a pseudo file system, a device mounted
        // twice, a loop device and a mount point with an escaped space, which must reach the
        // callback as "mnt/my data".
        write("proc/mounts",
              "/dev/sda1 / ext4 rw 0 0\n"
              "proc /proc proc rw 0 0\n"
              "/dev/sda1 /again ext4 rw 0 0\n"
              "/dev/loop0 /snap squashfs ro 0 0\n"
              "/dev/sdb1 /mnt/my\\040data ext4 rw 0 0\n");
        net(1000, 2000, 50, 60);
    }
    void TearDown() override { fs::remove_all(root); }

    void write(const std::string& relative, const std::string& text) {
        fs::create_directories((root / relative).parent_path());
        std::ofstream(root / relative) << text;
    }
    void net(std::uint64_t eth_received, std::uint64_t eth_sent, std::uint64_t wlan_received, std::uint64_t wlan_sent) {
        write("proc/net/dev",
              "Inter-|   Receive                                                |  Transmit\n"
              " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
              "carrier compressed\n"
              "    lo: 999999 10 0 0 0 0 0 0 999999 10 0 0 0 0 0 0\n"
              "  eth0: " +
                  std::to_string(eth_received) + " 10 0 0 0 0 0 0 " + std::to_string(eth_sent) +
                  " 10 0 0 0 0 0 0\n"
                  " wlan0: " +
                  std::to_string(wlan_received) + " 10 0 0 0 0 0 0 " + std::to_string(wlan_sent) + " 10 0 0 0 0 0 0\n");
    }

    system_info::SystemFacility facility() {
        return system_info::SystemFacility(root,
                                           [this](const fs::path& mount) -> std::optional<system_info::DiskSpace> {
                                               // Mounts are looked up by their path relative to
                                               // root, so the root mount is "."; a mount not in the
                                               // map has no known space.
                                               auto found = disks.find(fs::relative(mount, root).string());
                                               if (found == disks.end()) return std::nullopt;
                                               return found->second;
                                           });
    }

    fs::path root;
    // Space pairs read as total, then free: root and mnt/my data give 100 GB with 25 GB free, so
    // 75 % used; snap and again would change that figure if they were counted.
    std::map<std::string, system_info::DiskSpace> disks{{".", {60'000'000'000, 15'000'000'000}},
                                                        {"mnt/my data", {40'000'000'000, 10'000'000'000}},
                                                        {"snap", {1'000'000'000, 0}},
                                                        {"again", {1, 1}}};
};

}  // namespace

TEST_F(FakeMachine, FiguresFollowTheirDefinitions) {
    write("sys/class/thermal/thermal_zone1/temp", "70000\n");
    // The zones are written out of order; the expected 45.5 is zone0's 45500 in thousandths, not
    // the higher zone1.
    write("sys/class/thermal/thermal_zone0/temp", "45500\n");
    auto machine = facility();
    net(1500, 2100, 50, 100);  // eth0 +500/+100, wlan0 +0/+40
    // Against the baseline, user and system each rise by 50 and idle by 100: 100 busy ticks out of
    // 200, and the total cpu line alone is enough.
    write("proc/stat", "cpu  150 0 150 900 0 0 0 0 0 0\n");
    machine.refresh();
    auto info = machine.figures();

    // Two disks (one device mounted twice counts once, loop devices not at all): 100 GB, 25 GB free.
    EXPECT_FLOAT_EQ(info.disk_usage, 75.0f);
    EXPECT_EQ(info.net_received, 500u);
    EXPECT_EQ(info.net_sent, 140u);  // loopback traffic is not network traffic
    EXPECT_FLOAT_EQ(info.temperature, 45.5f);
    EXPECT_FLOAT_EQ(info.memory_usage, 75.0f);
    EXPECT_FLOAT_EQ(info.cpu_usage, 50.0f);  // 100 busy ticks out of 200
}

TEST_F(FakeMachine, CountersGoingBackwardsContributeNothing) {
    auto machine = facility();
    // eth0's received count drops from 1000 to 10 and adds nothing, so received is wlan0's rise
    // from 50 to 60; sent is eth0's 500 plus wlan0's 10.
    net(10, 2500, 60, 70);  // eth0 reset (received), wlan0 grew
    machine.refresh();
    auto info = machine.figures();
    EXPECT_EQ(info.net_received, 10u);
    EXPECT_EQ(info.net_sent, 510u);
}

TEST_F(FakeMachine, MissingPartsGiveTheirFallbacks) {
    // With no disk known, no thermal zone and unchanged counters, each figure shows its fallback.
    disks.clear();
    auto machine = facility();
    machine.refresh();
    auto info = machine.figures();
    EXPECT_TRUE(std::isnan(info.disk_usage));  // 0 / 0, and written as such
    EXPECT_EQ(info.temperature, 0.0f);         // no thermal zone: field left out
    EXPECT_EQ(info.net_sent, 0u);
    EXPECT_EQ(info.cpu_usage, 0.0f);  // no ticks passed between the two readings
}
