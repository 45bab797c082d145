#pragma once

// Which USB HID interfaces the service knows, and as what it opens them: the keyboards
// (`support`), keyboards in boot mode (`boot`), and the shape of a known keyboard's
// vendor interface (`vendor`, written `vender` in the table).

#include "hid/device_info.hpp"
#include "runtime/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv {

// One row of `support` or `boot`.
struct SupportRow {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::uint16_t usage = 0;
    std::uint16_t usage_page = 0;
    std::int32_t interface_number = 0;      // -1: a device that is not one of several interfaces
    std::optional<std::uint8_t> report_id;  // accepted and kept; no rule reads it
    bool operator==(const SupportRow&) const = default;
};

// One row of `vender`: the shape of a known keyboard's vendor interface.
struct VendorShape {
    std::uint16_t usage = 0;
    std::uint16_t usage_page = 0;
    std::int32_t interface_number = 0;
    bool operator==(const VendorShape&) const = default;
};

// A table text is wrong here: the line (from 1; 0 when no line is at fault) and what.
struct TableFault {
    std::size_t line = 0;
    std::string what;
};

enum class TableList { Support, Boot };

struct UsbId {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    bool operator==(const UsbId&) const = default;
};

struct SupportTable {
    std::vector<SupportRow> support;  // opened as keyboards; also the known vid/pid pairs
    std::vector<SupportRow> boot;     // keyboards in boot mode
    std::vector<VendorShape> vendor;

    // `boot` rows then `support` rows: the vid/pid pairs the hot-plug watcher looks for.
    std::vector<UsbId> hotplug_filter() const;
    bool is_hotplug_candidate(UsbId id) const;

    // The kinds (in the order Keyboard, Vendor, Boot, each at most once) under which an
    // interface is to be registered.
    std::vector<InterfaceKind> classify(const HidInterface& interface) const;

    // Adds the row unless it would break an invariant, and then says which: a zero id, an
    // interface number below -1, a row twice in a list, a vid/pid pair both in `support`
    // and in `boot`, a vendor shape twice.
    std::optional<std::string> admit(TableList list, const SupportRow& row);
    std::optional<std::string> admit(const VendorShape& shape);

    // What is wrong with the table, if anything: the first row that `admit` would refuse.
    std::optional<std::string> fault() const;
};

// A table text's rows, each with the line it stands on.
struct TableText {
    SupportTable rows;
    std::vector<std::size_t> support_lines;
    std::vector<std::size_t> boot_lines;
    std::vector<std::size_t> vendor_lines;
};

// A missing, unknown or duplicate key, a value that is not an integer or does not fit its
// field, or a byte outside ASCII fails the parse. `all_lists`: each of `support`, `boot` and `vender` must be there
// (the built-in table); otherwise each may be left out (a table file). Checks no invariant.
std::variant<TableText, TableFault> parse_table_text(std::string_view toml_text, bool all_lists);

// The same with every list required, faults as "line N: what".
rt::Result<SupportTable> parse_support_table(std::string_view toml_text);

// The built-in table, parsed once on first use.
std::string_view builtin_support_text();
const SupportTable& builtin_support_table();

}  // namespace qv
