// The support table's TOML text; a table that parses is checked for faults and asked to
// classify the interfaces its own rows describe.

#include "discovery/support_table.hpp"
#include "invariants.hpp"

#include <algorithm>

namespace {

// The order classify() promises: Keyboard, Vendor, Boot, each at most once.
int rank(qv::InterfaceKind kind) {
    switch (kind) {
        case qv::InterfaceKind::Keyboard: return 0;
        case qv::InterfaceKind::Vendor: return 1;
        case qv::InterfaceKind::Boot: return 2;
    }
    return 3;
}

// The interface as hidapi on hidraw would report it: -1 is the only interface, numbered 0.
qv::HidInterface interface_of(std::uint16_t vid, std::uint16_t pid, std::uint16_t usage, std::uint16_t usage_page,
                              std::int32_t interface_number) {
    qv::HidInterface interface;
    interface.vid = vid;
    interface.pid = pid;
    interface.usage = usage;
    interface.usage_page = usage_page;
    interface.single_interface = interface_number == -1;
    interface.interface_number = interface_number == -1 ? 0 : interface_number;
    return interface;
}

qv::HidInterface interface_of(const qv::SupportRow& row) {
    return interface_of(row.vid, row.pid, row.usage, row.usage_page, row.interface_number);
}

bool classified_as(const qv::SupportTable& table, const qv::HidInterface& interface, qv::InterfaceKind kind) {
    const auto kinds = table.classify(interface);
    FUZZ_CHECK(std::adjacent_find(kinds.begin(), kinds.end(), [](auto a, auto b) { return rank(a) >= rank(b); }) ==
               kinds.end());
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // As a table file reads it: any list may be missing, a fault names its line.
    const auto file = qv::parse_table_text(text, false);
    if (const auto* fault = std::get_if<qv::TableFault>(&file)) {
        FUZZ_CHECK(fault->line >= 1 && !fault->what.empty());
    } else {
        const auto& rows = std::get<qv::TableText>(file);
        FUZZ_CHECK(rows.support_lines.size() == rows.rows.support.size());
        FUZZ_CHECK(rows.boot_lines.size() == rows.rows.boot.size());
        FUZZ_CHECK(rows.vendor_lines.size() == rows.rows.vendor.size());
    }
    // As the built-in table reads.
    const auto table = qv::parse_support_table(text);
    if (!table) {
        FUZZ_CHECK(!table.error().text.empty());
        return 0;
    }
    if (auto fault = table->fault()) FUZZ_CHECK(!fault->empty());

    const auto filter = table->hotplug_filter();
    FUZZ_CHECK(filter.size() == table->boot.size() + table->support.size());
    for (const auto& id : filter) FUZZ_CHECK(table->is_hotplug_candidate(id));

    using Kind = qv::InterfaceKind;
    for (const auto& row : table->support) FUZZ_CHECK(classified_as(*table, interface_of(row), Kind::Keyboard));
    for (const auto& row : table->boot) FUZZ_CHECK(classified_as(*table, interface_of(row), Kind::Boot));
    // A vendor shape on a known keyboard's vid/pid pair.
    if (table->support.empty()) return 0;
    const auto& keyboard = table->support[0];
    for (const auto& shape : table->vendor) {
        const auto interface =
            interface_of(keyboard.vid, keyboard.pid, shape.usage, shape.usage_page, shape.interface_number);
        FUZZ_CHECK(classified_as(*table, interface, Kind::Vendor));
    }
    return 0;
}
