/*
 * Builds the device table a service runs with. It starts from the built-in rows and finds the
 * table files: the sorted `*.toml` files of the system folder, then the user's file if it exists.
 * Each file goes through add_file, which reads, parses and admits its rows into a copy, so a
 * faulty file changes nothing. Files are taken in order, so each file's rows are checked against
 * the built-in rows and every earlier file that was kept. load_device_tables records one
 * TableSource per source, and table_in_force reports each faulted source to its caller.
 */
#include "discovery/device_tables.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qv {
namespace {

namespace fs = std::filesystem;

// Returns the reason as text on failure, or nothing on success with the whole contents moved into
// `text`.
std::optional<std::string> read_file(const fs::path& path, std::string& text) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::string("cannot open it: ") + std::strerror(errno);
    std::ostringstream contents;
    contents << file.rdbuf();
    if (file.bad()) return std::string("cannot read it: ") + std::strerror(errno);
    text = std::move(contents).str();
    return std::nullopt;
}

// The file's rows admitted one by one to a copy of the table, so that a fault leaves the
// table as it was.
TableSource add_file(SupportTable& table, const fs::path& path) {
    TableSource source{path.string(), {}, {}};
    std::string text;
    if (auto unreadable = read_file(path, text)) {
        source.fault = TableFault{0, *unreadable};
        return source;
    }
    // false: a table file may leave out any of the three lists.
    auto parsed = parse_table_text(text, false);
    if (auto* fault = std::get_if<TableFault>(&parsed)) {
        source.fault = *fault;
        return source;
    }
    const auto& rows = std::get<TableText>(parsed);
    // The rows are admitted into this copy, and it replaces `table` only if every row passes.
    auto extended = table;
    const auto admit_all = [&](TableList list, const std::vector<SupportRow>& from,
                               const std::vector<std::size_t>& lines) {
        // Stops at the first refused row. The fault takes that row's line from the parallel line
        // list, which has the same index.
        for (std::size_t i = 0; i < from.size() && !source.fault; ++i)
            if (auto fault = extended.admit(list, from[i])) source.fault = TableFault{lines[i], *fault};
    };
    admit_all(TableList::Support, rows.rows.support, rows.support_lines);
    admit_all(TableList::Boot, rows.rows.boot, rows.boot_lines);
    // Vendor shapes use the other admit overload. Support rows go before boot rows, so a boot row
    // whose pair clashes with a support row of the same file is reported at the boot row.
    for (std::size_t i = 0; i < rows.rows.vendor.size() && !source.fault; ++i)
        if (auto fault = extended.admit(rows.rows.vendor[i])) source.fault = TableFault{rows.vendor_lines[i], *fault};
    if (source.fault) return source;
    table = std::move(extended);
    // Only this file's own rows are kept here, as the record of what the source added.
    source.rows = rows.rows;
    return source;
}

}  // namespace

TableLocations default_table_locations() {
    // user_file stays empty when neither variable is absolute. For example, with HOME unset and
    // XDG_CONFIG_HOME=config there is no user file.
    TableLocations locations{"/etc/qv-driver/devices.d", std::nullopt};
    // The XDG rule: a relative XDG_CONFIG_HOME is invalid and ignored.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (config && *config == '/')
        locations.user_file = fs::path(config) / "qv-driver" / "devices.toml";
    else if (home && *home == '/')
        locations.user_file = fs::path(home) / ".config" / "qv-driver" / "devices.toml";
    return locations;
}

std::vector<fs::path> table_files(const TableLocations& locations) {
    std::vector<fs::path> files;
    std::error_code failed;
    // Errors end the listing without throwing. A missing system folder sets `failed` at
    // construction and gives no files.
    for (fs::directory_iterator entry(locations.system_folder, failed), end; !failed && entry != end;
         entry.increment(failed)) {
        const auto name = entry->path().filename().string();
        // Hidden names are editors' lock and backup files.
        if (name.starts_with(".") || entry->path().extension() != ".toml") continue;
        // This check follows the name test, so a directory named like `x.toml` is passed over.
        if (entry->is_directory(failed)) continue;
        files.push_back(entry->path());
    }
    // All paths share one folder, so path order is name order: `10-a.toml` comes before
    // `20-b.toml`.
    std::sort(files.begin(), files.end());
    // The user's file is read last, so its rows are checked against every kept system file.
    if (locations.user_file && fs::exists(*locations.user_file, failed)) files.push_back(*locations.user_file);
    return files;
}

DeviceTables load_device_tables(const TableLocations& locations) {
    // The built-in table is both the starting table and the first source, with no fault.
    DeviceTables tables{builtin_support_table(), {{"built-in", builtin_support_table(), std::nullopt}}};
    for (const auto& path : table_files(locations)) tables.sources.push_back(add_file(tables.table, path));
    return tables;
}

std::string skipped_file_line(const TableSource& source) {
    const auto& fault = *source.fault;
    return "device table " + source.name + (fault.line ? ":" + std::to_string(fault.line) : std::string()) + ": " +
           fault.what + "; the file is skipped";
}

SupportTable table_in_force(const TableLocations& locations, const std::function<void(std::string_view)>& report) {
    auto tables = load_device_tables(locations);
    for (const auto& source : tables.sources)
        if (source.fault) report(skipped_file_line(source));
    return std::move(tables.table);
}

}  // namespace qv
