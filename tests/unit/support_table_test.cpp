#include "qv_usb_detect/support_config.hpp"

#include <gtest/gtest.h>

#include <set>

using qv::DevKind;

namespace {

const std::string kRow = "vid = 0x1234, pid = 0x0001, usage = 6, usage_page = 1, interface_number = 0";

std::string table_with_support_row(const std::string& row) {
    return "support = [\r\n  { " + row + " },\r\n]\r\nboot = []\r\nvender = []\r\n";
}

qv::HidInterface interface(std::uint16_t vid, std::uint16_t pid, std::uint16_t usage, std::uint16_t page, int number) {
    return {"/dev/hidraw0", vid, pid, page, usage, number};
}

}  // namespace

TEST(SupportTable, ParsingAcceptsOnlyCompleteWellTypedRows) {
    struct Case {
        std::string name;
        std::string text;
        bool parses;
    };
    const Case cases[] = {
        {"plain row", table_with_support_row(kRow), true},
        {"report id given", table_with_support_row(kRow + ", report_id = 1"), true},
        {"missing usage_page", table_with_support_row("vid = 1, pid = 1, usage = 6, interface_number = 0"), false},
        {"duplicate key", table_with_support_row(kRow + ", usage = 7"), false},
        {"vid too large", table_with_support_row("vid = 0x10000, pid = 1, usage = 6, usage_page = 1, interface_number = 0"), false},
        {"negative usage", table_with_support_row("vid = 1, pid = 1, usage = -6, usage_page = 1, interface_number = 0"), false},
        {"missing list", "support = []\r\nboot = []\r\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::parse_support_table(c.text).ok(), c.parses) << c.name;

    auto with_report_id = qv::parse_support_table(table_with_support_row(kRow + ", report_id = 1"));
    ASSERT_TRUE(with_report_id);
    EXPECT_EQ(with_report_id->support[0].report_id, std::optional<std::uint8_t>(1));
    auto interface_of_row = interface(0x1234, 1, 6, 1, 0);
    EXPECT_EQ(qv::classify(*with_report_id, interface_of_row), std::vector<DevKind>{DevKind::Normal});
}

TEST(SupportTable, BuiltInTableHasTheProductLinesShape) {
    const auto& table = qv::support_config();
    EXPECT_NE(qv::builtin_support_text().find("\r\n"), std::string_view::npos);
    ASSERT_EQ(table.support.size(), 12u);
    ASSERT_EQ(table.boot.size(), 4u);
    ASSERT_EQ(table.vender.size(), 1u);

    std::set<std::uint16_t> vendors, boot_vendors;
    std::set<std::pair<std::uint16_t, std::uint16_t>> support_pairs;
    int keyboard_rows = 0, vendor_defined_rows = 0;
    for (const auto& row : table.support) {
        vendors.insert(row.vid);
        support_pairs.insert({row.vid, row.pid});
        keyboard_rows += row.usage == 6 && row.usage_page == 1 && row.interface_number == 0;
        vendor_defined_rows += row.usage == 2 && row.usage_page == 0xFFFF && row.interface_number == 2;
    }
    EXPECT_EQ(vendors.size(), 5u);
    EXPECT_EQ(keyboard_rows, 10);
    EXPECT_EQ(vendor_defined_rows, 2);
    for (const auto& row : table.boot) {
        EXPECT_EQ(row.interface_number, -1);
        EXPECT_TRUE(vendors.count(row.vid));
        EXPECT_FALSE(support_pairs.count({row.vid, row.pid}));
        boot_vendors.insert(row.vid);
    }
    EXPECT_EQ(boot_vendors.size(), 3u);
    EXPECT_EQ(qv::hotplug_filter().size(), 16u);
    EXPECT_EQ(qv::hotplug_filter().front(), (qv::UsbId{table.boot[0].vid, table.boot[0].pid}));
}

TEST(SupportTable, ClassifyByShape) {
    const auto& table = qv::support_config();
    const auto keyboard = table.support[0];
    const auto vendor_defined = table.support[10];  // 2 / 0xffff / 2
    const auto boot = table.boot[0];

    struct Case {
        std::string name;
        qv::HidInterface interface;
        std::vector<DevKind> kinds;
    };
    const Case cases[] = {
        {"keyboard interface", interface(keyboard.vid, keyboard.pid, 6, 1, 0), {DevKind::Normal}},
        {"keyboard shape on interface 1", interface(keyboard.vid, keyboard.pid, 6, 1, 1), {}},
        {"vendor interface of a keyboard", interface(keyboard.vid, keyboard.pid, 1, 0xFFFF, 1), {DevKind::Vender}},
        {"vendor interface, pair of a vendor-defined row",
         interface(vendor_defined.vid, vendor_defined.pid, 1, 0xFFFF, 1), {DevKind::Vender}},
        {"vendor shape on a boot-only pair", interface(boot.vid, boot.pid, 1, 0xFFFF, 1), {}},
        {"boot keyboard", interface(boot.vid, boot.pid, boot.usage, boot.usage_page, -1), {DevKind::PXRBoot}},
        {"boot keyboard reporting interface 0", interface(boot.vid, boot.pid, boot.usage, boot.usage_page, 0), {}},
        {"unknown device", interface(0x0001, 0x0001, 6, 1, 0), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::classify(c.interface), c.kinds) << c.name;

    auto no_vender = table;
    no_vender.vender.clear();
    EXPECT_TRUE(qv::classify(no_vender, interface(keyboard.vid, keyboard.pid, 1, 0xFFFF, 1)).empty());

    // A shape standing in two lists is registered under both, Normal first.
    auto both = table;
    both.boot.push_back(keyboard);
    EXPECT_EQ(qv::classify(both, interface(keyboard.vid, keyboard.pid, 6, 1, 0)),
              (std::vector<DevKind>{DevKind::Normal, DevKind::PXRBoot}));

    EXPECT_TRUE(qv::is_hotplug_candidate(boot.vid, boot.pid));
    EXPECT_TRUE(qv::is_hotplug_candidate(keyboard.vid, keyboard.pid));
    EXPECT_FALSE(qv::is_hotplug_candidate(0x0001, 0x0001));
}
