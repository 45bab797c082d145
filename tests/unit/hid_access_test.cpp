#include "qv_hid_device/qv_hid.hpp"
#include "simulated_hid.hpp"

#include <gtest/gtest.h>

using qv::DevKind;

TEST(HidAccess, EnumerationKeepsSupportedInterfacesOncePerKind) {
    auto bus = std::make_unique<sim::SimulatedBus>();
    const sim::KeyboardModel model;
    bus->plug(std::make_shared<sim::WiredKeyboard>(qv::HidInterface{"kbd", 0xFFF0, 0x0001, 1, 6, 0}, model));
    bus->plug(std::make_shared<sim::WiredKeyboard>(qv::HidInterface{"mouse", 0x0001, 0x0002, 1, 2, 0}, model));
    bus->plug(std::make_shared<sim::VendorInterface>(qv::HidInterface{"vendor", 0xFFF0, 0x0001, 0xFFFF, 1, 1}));
    bus->plug(std::make_shared<sim::WiredKeyboard>(qv::HidInterface{"bad\xff", 0xFFF0, 0x0001, 1, 6, 0}, model));
    bus->plug(std::make_shared<sim::BootKeyboard>(qv::HidInterface{"boot", 0xFFF2, 0x0B00, 1, 6, -1}));
    qv::HidApi hid(std::move(bus));

    auto found = hid.enumerate_supported();
    ASSERT_EQ(found.size(), 3u);  // no mouse, no path that is not UTF-8
    EXPECT_EQ(found[0].path, "kbd");
    EXPECT_EQ(found[0].dev_type, DevKind::Normal);
    EXPECT_EQ(found[1].path, "vendor");
    EXPECT_EQ(found[1].dev_type, DevKind::Vender);
    EXPECT_EQ(found[2].path, "boot");
    EXPECT_EQ(found[2].dev_type, DevKind::PXRBoot);
    for (const auto& info : found) {
        EXPECT_EQ(info.request_type, 0x0300);
        EXPECT_EQ(info.value_type, 0);
        EXPECT_EQ(info.hid_raw_path, info.path);
    }
    EXPECT_TRUE(hid.open_path(found[0]));
}

TEST(HidAccess, HidapiInitialisesAndEnumeratesOnThisMachine) {
    auto backend = qv::make_hidapi_backend();
    ASSERT_TRUE(backend) << backend.error().text;
    qv::HidApi hid(std::move(*backend));
    (void)hid.enumerate_supported();  // whatever is attached; no keyboard of ours here
    auto missing = hid.open_path(qv::QVDeviceInfo{.path = "/dev/hidraw-none", .hid_raw_path = "/dev/hidraw-none"});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text.starts_with("hidapi error: ")) << missing.error().text;
}
