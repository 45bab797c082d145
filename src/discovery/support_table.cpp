/*
 * Parses the device table's TOML text and matches devices against it. parse_table_text refuses
 * bytes outside ASCII, then parses with toml++ and rejects unknown keys. It reads the `support`,
 * `boot` and `vender` lists into rows, each with its source line. parse_support_table wraps it for
 * the built-in text, where every list is required. classify, hotplug_filter and
 * is_hotplug_candidate compare HID interfaces or USB ids with the rows. The admit overloads
 * enforce the table's rules as rows are added one at a time, and fault replays a whole table
 * through them.
 */
#include "discovery/support_table.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

namespace qv {
namespace {

using Fault = TableFault;

// Lines come from the source region toml++ keeps for each node, so a fault points at the row or
// value that caused it.
std::size_t line_of(const toml::node& node) { return node.source().begin.line; }

// Reads the key as an exact 64-bit integer and checks its range before narrowing. For example,
// report_id = 300 into a std::uint8_t is refused rather than wrapped, and float or string values
// are refused too. A missing key reports the row's line, a bad value the value's own line.
template <class Int>
std::variant<Int, Fault> required(const toml::table& row, std::string_view key, std::string_view list) {
    auto node = row.get(key);
    if (!node)
        return Fault{line_of(row), "missing key `" + std::string(key) + "` in a row of `" + std::string(list) + "`"};
    // Integers only: toml++'s converting value<>() casts any float, out of range too.
    auto value = node->value_exact<std::int64_t>();
    if (!value || *value < std::numeric_limits<Int>::min() || *value > std::numeric_limits<Int>::max())
        return Fault{line_of(*node),
                     "value of `" + std::string(key) + "` in `" + std::string(list) + "` does not fit its type"};
    return static_cast<Int>(*value);
}

// A misspelt key would otherwise leave a row or a whole list silently unread.
std::optional<Fault> unknown_key(const toml::table& table, std::initializer_list<std::string_view> known,
                                 std::string_view where) {
    for (auto&& [key, node] : table) {
        if (std::find(known.begin(), known.end(), key.str()) != known.end()) continue;
        std::string what = "unknown key `" + std::string(key.str()) + "` " + std::string(where);
        // The hint names the list's real spelling, which a reader typing `vendor` would not guess.
        if (key.str() == "vendor") what += " (the list of vendor interface shapes is spelt `vender`)";
        return Fault{line_of(node), what};
    }
    return std::nullopt;
}

// The rows of one list as tables, with their lines; none when the list is absent.
std::variant<std::vector<const toml::table*>, Fault> rows_of(const toml::table& root, std::string_view list,
                                                             bool required) {
    std::vector<const toml::table*> rows;
    auto node = root.get(list);
    if (!node) {
        if (required) return Fault{0, "missing list `" + std::string(list) + "`"};
        return rows;
    }
    auto array = node->as_array();
    if (!array) return Fault{line_of(*node), "`" + std::string(list) + "` is not a list"};
    for (const auto& element : *array) {
        auto row = element.as_table();
        // The whole list fails at its first element that is not a table.
        if (!row) return Fault{line_of(element), "a row of `" + std::string(list) + "` is not a table"};
        rows.push_back(row);
    }
    return rows;
}

// Sets `field` from the row's key, or says what is wrong with it.
template <class Int>
std::optional<Fault> read_into(Int& field, const toml::table& row, std::string_view key, std::string_view list) {
    auto value = required<Int>(row, key, list);
    if (auto* fault = std::get_if<Fault>(&value)) return *fault;
    field = std::get<Int>(value);
    return std::nullopt;
}

std::optional<Fault> parse_devs(const toml::table& root, std::string_view list, bool required_list,
                                std::vector<SupportRow>& out, std::vector<std::size_t>& lines) {
    auto rows = rows_of(root, list, required_list);
    if (auto* fault = std::get_if<Fault>(&rows)) return *fault;
    const auto where = "in a row of `" + std::string(list) + "`";
    // Unknown keys are checked before any value is read, so a typo is reported even in a row that
    // also lacks a required key.
    for (const auto* row : std::get<0>(rows)) {
        if (auto fault =
                unknown_key(*row, {"vid", "pid", "usage", "usage_page", "interface_number", "report_id"}, where))
            return fault;
        SupportRow dev;
        // All five reads run before the loop, and the first fault in list order is returned: a
        // `vid` fault wins over a `pid` fault.
        for (auto fault :
             {read_into(dev.vid, *row, "vid", list), read_into(dev.pid, *row, "pid", list),
              read_into(dev.usage, *row, "usage", list), read_into(dev.usage_page, *row, "usage_page", list),
              read_into(dev.interface_number, *row, "interface_number", list)})
            if (fault) return fault;
        // report_id is the only optional key. When it is absent, dev.report_id is left unset.
        if (row->contains("report_id")) {
            std::uint8_t report_id = 0;
            if (auto fault = read_into(report_id, *row, "report_id", list)) return fault;
            dev.report_id = report_id;
        }
        out.push_back(dev);
        // lines stays parallel to out, index for index, and add_file relies on this to name a
        // refused row's line.
        lines.push_back(line_of(*row));
    }
    return std::nullopt;
}

std::optional<Fault> parse_vendor_shapes(const toml::table& root, bool required_list, std::vector<VendorShape>& out,
                                         std::vector<std::size_t>& lines) {
    auto rows = rows_of(root, "vender", required_list);
    if (auto* fault = std::get_if<Fault>(&rows)) return *fault;
    for (const auto* row : std::get<0>(rows)) {
        if (auto fault = unknown_key(*row, {"usage", "usage_page", "interface_number"}, "in a row of `vender`"))
            return fault;
        VendorShape shape;
        for (auto fault : {read_into(shape.usage, *row, "usage", "vender"),
                           read_into(shape.usage_page, *row, "usage_page", "vender"),
                           read_into(shape.interface_number, *row, "interface_number", "vender")})
            if (fault) return fault;
        out.push_back(shape);
        lines.push_back(line_of(*row));
    }
    return std::nullopt;
}

// -1 in a row names a device that is not one of several interfaces: hidapi on hidraw
// reports such a device's only interface as 0.
bool same_interface(std::int32_t row, const HidInterface& i) {
    // A -1 row matches only an interface flagged single_interface. It never matches interface 0 of
    // a device with several interfaces.
    return row == i.interface_number || (row == -1 && i.single_interface);
}

bool same_shape(const SupportRow& row, const HidInterface& i) {
    return row.vid == i.vid && row.pid == i.pid && row.usage == i.usage && row.usage_page == i.usage_page &&
           same_interface(row.interface_number, i);
}

std::string describe(const SupportRow& row) {
    char text[96];
    std::snprintf(text, sizeof text, "%04x:%04x usage %u/0x%04x interface %d", row.vid, row.pid, row.usage,
                  row.usage_page, row.interface_number);
    return text;
}

}  // namespace

std::variant<TableText, TableFault> parse_table_text(std::string_view toml_text, bool all_lists) {
    // toml++ 3.3 reaches undefined behaviour on some characters outside ASCII (in its
    // whitespace test); the table needs none.
    if (const auto outside =
            std::ranges::find_if(toml_text, [](char c) { return static_cast<unsigned char>(c) > 0x7F; });
        outside != toml_text.end())
        return TableFault{static_cast<std::size_t>(std::count(toml_text.begin(), outside, '\n')) + 1,
                          "a byte outside ASCII"};
    toml::table root;
    try {
        root = toml::parse(toml_text);
    } catch (const toml::parse_error& e) {
        return Fault{e.source().begin.line, std::string(e.description())};
    }
    TableText text;
    // The checks stop at the first fault, in this order: top-level keys, then `support`, `boot`
    // and `vender`. `fault` is reassigned inside the condition itself.
    if (auto fault = unknown_key(root, {"support", "boot", "vender"}, "at the top");
        fault || (fault = parse_devs(root, "support", all_lists, text.rows.support, text.support_lines)) ||
        (fault = parse_devs(root, "boot", all_lists, text.rows.boot, text.boot_lines)) ||
        (fault = parse_vendor_shapes(root, all_lists, text.rows.vendor, text.vendor_lines)))
        return *fault;
    return text;
}

rt::Result<SupportTable> parse_support_table(std::string_view toml_text) {
    auto parsed = parse_table_text(toml_text, true);
    if (auto* fault = std::get_if<TableFault>(&parsed))
        return rt::Error{"line " + std::to_string(fault->line) + ": " + fault->what};
    // Only the rows are kept; the per-row line lists are dropped.
    return std::move(std::get<TableText>(parsed).rows);
}

const SupportTable& builtin_support_table() {
    // Parsed once, on first use. If the built-in text does not parse, that first call throws
    // logic_error.
    static const SupportTable table = [] {
        auto parsed = parse_support_table(builtin_support_text());
        if (!parsed) throw std::logic_error("built-in support table: " + parsed.error().text);
        return std::move(*parsed);
    }();
    return table;
}

std::vector<UsbId> SupportTable::hotplug_filter() const {
    std::vector<UsbId> ids;
    // Boot rows come first, then support rows. A pair shared by several rows appears once per row.
    for (const auto* list : {&boot, &support})
        for (const auto& row : *list) ids.push_back({row.vid, row.pid});
    return ids;
}

bool SupportTable::is_hotplug_candidate(UsbId id) const {
    const auto same = [&](const SupportRow& row) { return UsbId{row.vid, row.pid} == id; };
    return std::any_of(boot.begin(), boot.end(), same) || std::any_of(support.begin(), support.end(), same);
}

std::vector<InterfaceKind> SupportTable::classify(const HidInterface& interface) const {
    std::vector<InterfaceKind> kinds;
    // One interface may get several kinds, listed as Keyboard, then Vendor, then Boot, each at
    // most once.
    if (std::any_of(support.begin(), support.end(), [&](const SupportRow& row) { return same_shape(row, interface); }))
        kinds.push_back(InterfaceKind::Keyboard);
    // A vendor interface belongs to a known keyboard (its pair is in `support`, with any
    // usage) and has one of the vendor shapes.
    const bool known = std::any_of(support.begin(), support.end(), [&](const SupportRow& row) {
        return row.vid == interface.vid && row.pid == interface.pid;
    });
    // Vendor shapes carry no ids. Any interface of a supported pair with a matching usage, usage
    // page and interface number is Vendor, including one already marked Keyboard.
    if (known && std::any_of(vendor.begin(), vendor.end(), [&](const VendorShape& shape) {
            return shape.usage == interface.usage && shape.usage_page == interface.usage_page &&
                   same_interface(shape.interface_number, interface);
        }))
        kinds.push_back(InterfaceKind::Vendor);
    if (std::any_of(boot.begin(), boot.end(), [&](const SupportRow& row) { return same_shape(row, interface); }))
        kinds.push_back(InterfaceKind::Boot);
    return kinds;
}

std::optional<std::string> SupportTable::admit(TableList list, const SupportRow& row) {
    // A row is checked against its own list for exact duplicates and against the other list for
    // its vid/pid pair. So one pair is either a normal keyboard or a boot-mode one, never both.
    auto& same = list == TableList::Support ? support : boot;
    const auto& other = list == TableList::Support ? boot : support;
    const char* name = list == TableList::Support ? "support" : "boot";
    // Zero ids are refused first. -1 is the lowest interface number allowed, standing for a
    // single-interface device.
    if (row.vid == 0 || row.pid == 0) return std::string("a zero vendor or product id in `") + name + "`";
    if (row.interface_number < -1) return "interface number below -1: " + describe(row);
    if (std::find(same.begin(), same.end(), row) != same.end())
        return std::string("twice in `") + name + "`: " + describe(row);
    // For example, support 1234:5678 followed by a boot row 1234:5678 with any usage is refused at
    // the boot row.
    if (std::any_of(other.begin(), other.end(),
                    [&](const SupportRow& o) { return o.vid == row.vid && o.pid == row.pid; }))
        return "a keyboard and a keyboard in boot mode with one vid/pid pair: " + describe(row);
    // The row is appended only after every check passes, so a refused row leaves the table
    // unchanged.
    same.push_back(row);
    return std::nullopt;
}

std::optional<std::string> SupportTable::admit(const VendorShape& shape) {
    // Vendor shapes are only checked for exact duplicates.
    if (std::find(vendor.begin(), vendor.end(), shape) != vendor.end()) {
        char text[96];
        std::snprintf(text, sizeof text, "a vendor shape twice: usage %u/0x%04x interface %d", shape.usage,
                      shape.usage_page, shape.interface_number);
        return std::string(text);
    }
    vendor.push_back(shape);
    return std::nullopt;
}

std::optional<std::string> SupportTable::fault() const {
    // Replays every row into an empty table (support, then boot, then vendor shapes) and returns
    // the first refusal, or nothing when all are admitted.
    SupportTable rebuilt;
    for (const auto& row : support)
        if (auto fault = rebuilt.admit(TableList::Support, row)) return fault;
    for (const auto& row : boot)
        if (auto fault = rebuilt.admit(TableList::Boot, row)) return fault;
    for (const auto& shape : vendor)
        if (auto fault = rebuilt.admit(shape)) return fault;
    return std::nullopt;
}

}  // namespace qv
