/*
 * Fixes the exact protobuf wire bytes of the driver messages, so any change to field numbers,
 * types or default handling makes a test fail. The hex helper prints bytes as space-separated
 * lowercase pairs so the expected strings are readable.
 */
#include "driver.pb.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// For example, the bytes 0x0d and 0xe8 give "0d e8", and an empty input gives an empty string.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : bytes) {
        if (!out.empty()) out.push_back(' ');
        // The high nibble is printed first, then the low one; using unsigned char keeps byte >> 4
        // in the range 0..15.
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

}  // namespace

TEST(Wire, SystemInfoWorkedEncoding) {
    driver::SystemInfo info;
    info.set_disk_usage(50.0f);
    info.set_net_sent(1000);
    info.set_net_received(2000);
    info.set_temperature(0.0f);
    info.set_memory_usage(25.0f);
    info.set_cpu_usage(12.5f);
    EXPECT_EQ(hex(info.SerializeAsString()), "0d 00 00 48 42 10 e8 07 18 d0 0f 2d 00 00 c8 41 35 00 00 48 41");

    // Zero is left out, NaN is written.
    EXPECT_EQ(driver::SystemInfo().SerializeAsString(), "");
    driver::SystemInfo nan;
    nan.set_disk_usage(std::numeric_limits<float>::quiet_NaN());
    // NaN is not zero, so the field is written: its key plus four fixed float bytes comes to 5
    // bytes.
    EXPECT_EQ(nan.SerializeAsString().size(), 5u);
}

TEST(Wire, DeviceWithNegativeIdIsATenByteVarint) {
    driver::Device device;
    // A negative int32 is sign-extended to 64 bits before varint encoding, which is why ten bytes
    // follow the key.
    device.set_id(static_cast<std::int32_t>(0x80000001u));  // bit 31: behind a receiver
    EXPECT_EQ(hex(device.SerializeAsString()), "20 81 80 80 80 f8 ff ff ff ff 01");
}

TEST(Wire, UnknownKeyboardIsItsPathAndReceiverFlagOnly) {
    driver::Device device;
    device.set_path("p");
    EXPECT_EQ(hex(device.SerializeAsString()), "1a 01 70");
    // The flag's bytes come before the path because serialization writes fields in field-number
    // order.
    device.set_is24(true);
    EXPECT_EQ(hex(device.SerializeAsString()), "10 01 1a 01 70");
}

TEST(Wire, EmptyInitListIsZeroBytes) {
    driver::DeviceList list;
    // Init must be the enum's zero value, since setting it still produces no bytes.
    list.set_type(driver::Init);
    EXPECT_EQ(list.SerializeAsString(), "");
}
