/*
 * Tests HidAccess over a simulated bus and over the real hidraw backend. The simulated test plugs
 * five interfaces and classifies them with the built-in support table. Enumeration must keep, in
 * plugging order, only the interfaces the table recognises whose paths are valid UTF-8, each with
 * the same request type, value type and raw path.
 */
#include "hid/hid_access.hpp"
#include "discovery/support_table.hpp"
#include "hid_bus.hpp"

#include <gtest/gtest.h>

using qv::InterfaceKind;

TEST(HidAccess, EnumerationKeepsSupportedInterfacesOncePerKind) {
    auto bus = std::make_unique<sim::SimulatedBus>();
    const sim::KeyboardModel model;
    bus->plug(std::make_shared<sim::WiredKeyboard>(qv::HidInterface{"kbd", 0xFFF0, 0x0001, 1, 6, 0, false, {}}, model));
    // The mouse (usage 2) has no row in the support table, so enumeration leaves it out.
    bus->plug(
        std::make_shared<sim::WiredKeyboard>(qv::HidInterface{"mouse", 0x0001, 0x0002, 1, 2, 0, false, {}}, model));
    bus->plug(
        std::make_shared<sim::VendorInterface>(qv::HidInterface{"vendor", 0xFFF0, 0x0001, 0xFFFF, 1, 1, false, {}}));
    bus->plug(
        std::make_shared<sim::WiredKeyboard>(qv::HidInterface{"bad\xff", 0xFFF0, 0x0001, 1, 6, 0, false, {}}, model));
    bus->plug(std::make_shared<sim::BootKeyboard>(qv::HidInterface{"boot", 0xFFF2, 0x0B00, 1, 6, 0, true, {}}));
    qv::HidAccess hid(std::move(bus));

    const auto& table = qv::builtin_support_table();
    auto found = hid.enumerate([&](const qv::HidInterface& i) { return table.classify(i); });
    ASSERT_EQ(found.size(), 3u);  // no mouse, no path that is not UTF-8
    EXPECT_EQ(found[0].path, "kbd");
    EXPECT_EQ(found[0].dev_type, InterfaceKind::Keyboard);
    EXPECT_EQ(found[1].path, "vendor");
    EXPECT_EQ(found[1].dev_type, InterfaceKind::Vendor);
    EXPECT_EQ(found[2].path, "boot");
    EXPECT_EQ(found[2].dev_type, InterfaceKind::Boot);
    for (const auto& info : found) {
        EXPECT_EQ(info.request_type, 0x0300);
        EXPECT_EQ(info.value_type, 0);
        EXPECT_EQ(info.hid_raw_path, info.path);
    }
    EXPECT_TRUE(hid.open(found[0]));
}

TEST(HidAccess, HidrawBackendInitialisesAndEnumeratesOnThisMachine) {
    // Requires only that the backend starts and that enumeration returns. What it finds depends on
    // the machine and is not checked.
    auto backend = qv::make_hidraw_backend();
    ASSERT_TRUE(backend) << backend.error().text;
    qv::HidAccess hid(std::move(*backend));
    (void)hid.enumerate(
        [](const qv::HidInterface&) { return std::vector<qv::InterfaceKind>{}; });  // whatever is attached
    // Opening a path that does not exist must fail with a message that comes from hidapi.
    auto missing = hid.open(qv::DeviceInfo{.path = "/dev/hidraw-none", .hid_raw_path = "/dev/hidraw-none"});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text.starts_with("hidapi error: ")) << missing.error().text;
}
