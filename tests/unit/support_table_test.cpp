/*
 * Checks the keyboard support table in three ways: which texts parse into a table, which tables
 * fail the consistency check, and which interface kinds a table gives an enumerated HID interface.
 * Parsing cases start from one valid CRLF table and change one thing each, so a failure points at
 * that one rule. Classification cases take their vid/pid pairs from rows of the built-in table
 * rather than fixed ids, and two cases copy that table and edit one list to show how that list
 * drives the result.
 */
#include "discovery/support_table.hpp"

#include <gtest/gtest.h>

using qv::InterfaceKind;

namespace {

// A complete row; its shape, usage 6 on page 1 at interface 0, is the one classify later reports
// as a keyboard for the pair 0x1234/1.
const std::string kRow = "vid = 0x1234, pid = 0x0001, usage = 6, usage_page = 1, interface_number = 0";

// Wraps one row in a full table with the support, boot and vender lists, each line ended by CRLF;
// the missing-list and unknown-list cases show parsing wants these three lists and no other.
std::string table_with_support_row(const std::string& row) {
    return "support = [\r\n  { " + row + " },\r\n]\r\nboot = []\r\nvender = []\r\n";
}

// An interface as hidapi on hidraw enumerates it; `single`: its USB device has no other.
qv::HidInterface interface(std::uint16_t vid, std::uint16_t pid, std::uint16_t usage, std::uint16_t page, int number,
                           bool single = false) {
    // The braces follow HidInterface's field order, page before usage, so the usage and page
    // arguments swap places here; the path and the last field are the same for every interface
    // made here.
    return {"/dev/hidraw0", vid, pid, page, usage, number, single, "instance"};
}

}  // namespace

TEST(SupportTable, ParsingAcceptsOnlyCompleteWellTypedRows) {
    struct Case {
        std::string name;
        std::string text;
        bool parses;
    };
    // Each case states only whether the text parses: ids must be integers, so a float is refused
    // even when whole, and a bool, a negative usage, a vid above 0xFFFF, an unknown key or a
    // missing or repeated key fails too.
    const Case cases[] = {
        {"plain row", table_with_support_row(kRow), true},
        {"report id given", table_with_support_row(kRow + ", report_id = 1"), true},
        {"missing usage_page", table_with_support_row("vid = 1, pid = 1, usage = 6, interface_number = 0"), false},
        {"duplicate key", table_with_support_row(kRow + ", usage = 7"), false},
        {"vid too large",
         table_with_support_row("vid = 0x10000, pid = 1, usage = 6, usage_page = 1, interface_number = 0"), false},
        {"negative usage", table_with_support_row("vid = 1, pid = 1, usage = -6, usage_page = 1, interface_number = 0"),
         false},
        {"float vid out of every integer's range",
         table_with_support_row("vid = 1e300, pid = 1, usage = 6, usage_page = 1, interface_number = 0"), false},
        {"whole float vid",
         table_with_support_row("vid = 4660.0, pid = 1, usage = 6, usage_page = 1, interface_number = 0"), false},
        {"boolean pid", table_with_support_row("vid = 1, pid = true, usage = 6, usage_page = 1, interface_number = 0"),
         false},
        {"byte outside ASCII in a comment", "# \xC5\xA0\r\n" + table_with_support_row(kRow), false},
        {"missing list", "support = []\r\nboot = []\r\n", false},
        {"unknown key in a row", table_with_support_row(kRow + ", usgae = 6"), false},
        {"unknown list", table_with_support_row(kRow) + "extra = []\r\n", false},
        {"id as a float", table_with_support_row("vid = 1.0, pid = 1, usage = 6, usage_page = 1, interface_number = 0"),
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::parse_support_table(c.text).ok(), c.parses) << c.name;

    // A report_id parses into an optional byte and leaves classification unchanged: the row still
    // makes a matching interface a keyboard.
    auto with_report_id = qv::parse_support_table(table_with_support_row(kRow + ", report_id = 1"));
    ASSERT_TRUE(with_report_id);
    EXPECT_EQ(with_report_id->support[0].report_id, std::optional<std::uint8_t>(1));
    auto interface_of_row = interface(0x1234, 1, 6, 1, 0);
    EXPECT_EQ(with_report_id->classify(interface_of_row), std::vector<InterfaceKind>{InterfaceKind::Keyboard});

    // A table file may leave lists out; each row comes with its line.
    auto file = qv::parse_table_text("# a keyboard\nsupport = [\n  { " + kRow + " },\n]\n", false);
    ASSERT_TRUE(std::holds_alternative<qv::TableText>(file));
    EXPECT_EQ(std::get<qv::TableText>(file).support_lines, std::vector<std::size_t>{3});
    // With the flag true, a text holding only an empty support list is a TableFault, where with
    // false above the missing lists were accepted.
    EXPECT_TRUE(std::holds_alternative<qv::TableFault>(qv::parse_table_text("support = []\n", true)));
}

// What every table must be, the built-in one first: ids not zero, no row twice, no pair
// both a keyboard and a keyboard in boot mode.
TEST(SupportTable, Invariants) {
    // The built-in text keeps its CRLF line ends, and the table parsed from it passes the same
    // fault check as the hand-built tables below.
    EXPECT_NE(qv::builtin_support_text().find("\r\n"), std::string_view::npos);  // embedded byte for byte
    EXPECT_EQ(qv::builtin_support_table().fault(), std::nullopt);

    // Fields in order: vid, pid, usage, usage page, interface number, optional report id; a
    // SupportTable's lists are support, boot and vendor, in that order.
    const auto row = qv::SupportRow{0x1234, 1, 6, 1, 0, {}};
    struct Case {
        std::string name;
        qv::SupportTable table;
    };
    const Case faulty[] = {
        {"zero vid", {{{0, 1, 6, 1, 0, {}}}, {}, {}}},
        {"interface below -1", {{{1, 1, 6, 1, -2, {}}}, {}, {}}},
        {"row twice", {{row, row}, {}, {}}},
        {"pair in support and boot", {{row}, {row}, {}}},
        {"vendor shape twice", {{}, {}, {{1, 0xFFFF, 1}, {1, 0xFFFF, 1}}}},
    };
    // Any fault counts; the test does not check which one fault() reports.
    for (const auto& c : faulty) EXPECT_NE(c.table.fault(), std::nullopt) << c.name;
    // One pair with two interface patterns is fine (a boot keyboard with two usages).
    EXPECT_EQ((qv::SupportTable{{row, {0x1234, 1, 1, 0x0C, 0, {}}}, {}, {}}.fault()), std::nullopt);
}

TEST(SupportTable, ClassifyByShape) {
    const auto& table = qv::builtin_support_table();
    // The cases take only vid and pid from these rows and supply the shape themselves, except the
    // boot cases, which reuse the boot row's usage and page.
    const auto keyboard = table.support[0];
    const auto vendor_defined = table.support[10];  // 2 / 0xffff / 2
    const auto boot = table.boot[0];

    struct Case {
        std::string name;
        qv::HidInterface interface;
        std::vector<InterfaceKind> kinds;
    };
    // The interface number decides as much as the ids: a keyboard shape on interface 1 is nothing,
    // a vendor shape counts only for pairs in the support list, and a boot shape counts on
    // interface -1 or on interface 0 only when it is the device's single interface.
    const Case cases[] = {
        {"keyboard interface", interface(keyboard.vid, keyboard.pid, 6, 1, 0), {InterfaceKind::Keyboard}},
        {"keyboard shape on interface 1", interface(keyboard.vid, keyboard.pid, 6, 1, 1), {}},
        {"vendor interface of a keyboard",
         interface(keyboard.vid, keyboard.pid, 1, 0xFFFF, 1),
         {InterfaceKind::Vendor}},
        {"vendor interface, pair of a vendor-defined row",
         interface(vendor_defined.vid, vendor_defined.pid, 1, 0xFFFF, 1),
         {InterfaceKind::Vendor}},
        {"vendor shape on a boot-only pair", interface(boot.vid, boot.pid, 1, 0xFFFF, 1), {}},
        {"boot keyboard, not part of a USB device",
         interface(boot.vid, boot.pid, boot.usage, boot.usage_page, -1),
         {InterfaceKind::Boot}},
        // hidapi on hidraw: the only interface of its USB device is interface 0.
        {"boot keyboard, alone on its USB device",
         interface(boot.vid, boot.pid, boot.usage, boot.usage_page, 0, true),
         {InterfaceKind::Boot}},
        {"boot shape on interface 0 of a composite device",
         interface(boot.vid, boot.pid, boot.usage, boot.usage_page, 0),
         {}},
        {"unknown device", interface(0x0001, 0x0001, 6, 1, 0), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(table.classify(c.interface), c.kinds) << c.name;

    // With the vendor list emptied, the interface that gave Vendor above gives no kind, so that
    // kind comes from the list and not from the page alone.
    auto no_vendor = table;
    no_vendor.vendor.clear();
    EXPECT_TRUE(no_vendor.classify(interface(keyboard.vid, keyboard.pid, 1, 0xFFFF, 1)).empty());

    // A shape standing in two lists is registered under both, Normal first.
    auto both = table;
    // Adding the keyboard row to the boot list as well makes its interface match both lists; the
    // result keeps Keyboard before Boot.
    both.boot.push_back(keyboard);
    EXPECT_EQ(both.classify(interface(keyboard.vid, keyboard.pid, 6, 1, 0)),
              (std::vector<InterfaceKind>{InterfaceKind::Keyboard, InterfaceKind::Boot}));

    // Hotplug candidacy looks at the vid/pid pair alone, taken from either the support or the boot
    // list.
    EXPECT_TRUE(table.is_hotplug_candidate({boot.vid, boot.pid}));
    EXPECT_TRUE(table.is_hotplug_candidate({keyboard.vid, keyboard.pid}));
    EXPECT_FALSE(table.is_hotplug_candidate({0x0001, 0x0001}));
    EXPECT_EQ(table.hotplug_filter().front(), (qv::UsbId{boot.vid, boot.pid}));  // boot rows first
}
