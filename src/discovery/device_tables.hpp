#pragma once

// The table in force: the built-in rows, then those of the table files, read once at
// start. A file holds rows in the built-in table's format, every list optional. A file
// that does not parse, or any of whose rows breaks an invariant of the table so far
// (built-in and earlier files), is skipped as a whole: half of a keyboard's rows (its
// normal ids without its boot-mode ids, say) would be worse than none.

#include "discovery/support_table.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Where the table files are: every `*.toml` of the system folder in name order, then the
// user's file.
struct TableLocations {
    std::filesystem::path system_folder;
    std::optional<std::filesystem::path> user_file;  // none when no home is known
};

// /etc/qv-driver/devices.d, and $XDG_CONFIG_HOME/qv-driver/devices.toml (~/.config when
// XDG_CONFIG_HOME is unset or not absolute).
TableLocations default_table_locations();

// The existing table files, in the order they are read.
std::vector<std::filesystem::path> table_files(const TableLocations& locations);

// What one source gave: its rows, or why it was skipped.
struct TableSource {
    std::string name;                 // "built-in", or the file's path
    SupportTable rows;                // the rows it added
    std::optional<TableFault> fault;  // why the file was skipped
};

struct DeviceTables {
    SupportTable table;                // everything in force
    std::vector<TableSource> sources;  // the built-in table first, then each file read
};

DeviceTables load_device_tables(const TableLocations& locations);

// The console line for a skipped file: "device table FILE:LINE: what; the file is skipped".
std::string skipped_file_line(const TableSource& source);

// The table a service runs with: what load_device_tables gives, each skipped file told to
// `report` in its line (the rest of the table still serves).
SupportTable table_in_force(const TableLocations& locations, const std::function<void(std::string_view)>& report);

}  // namespace qv
