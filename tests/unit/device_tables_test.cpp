/*
 * Tests how device tables are built from the built-in table, a folder of system files and a user
 * file. The tests cover which files are read and in what order, how a bad file is reported and
 * skipped without affecting the others, how a skipped file is described in a log line, and how the
 * user file's location follows XDG_CONFIG_HOME and HOME. TableFiles builds each layout in a fresh
 * temporary folder.
 */
#include "discovery/device_tables.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// A system folder and a user file in a fresh temporary folder, removed afterwards.
class TableFiles {
public:
    TableFiles() {
        // mkdtemp replaces XXXXXX in place and creates the folder, so name must be a writable
        // buffer; root_ takes the result.
        std::string name = (fs::temp_directory_path() / "qv-tables-XXXXXX").string();
        root_ = ::mkdtemp(name.data());
        fs::create_directories(root_ / "devices.d");
    }
    ~TableFiles() { fs::remove_all(root_); }

    void system(const std::string& name, const std::string& text) { write(root_ / "devices.d" / name, text); }
    void user(const std::string& text) { write(user_file(), text); }
    fs::path user_file() const { return root_ / "devices.toml"; }
    // The system folder and user file that load_device_tables is pointed at.
    qv::TableLocations locations() const { return {root_ / "devices.d", user_file()}; }

private:
    static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
    fs::path root_;
};

// One support row for a keyboard interface (usage 6 on usage page 1, interface 0). Tests add this
// row and check that it arrives.
const std::string kKeyboard =
    "support = [\n  { vid = 0x1234, pid = 0x0001, usage = 6, usage_page = 1, interface_number = 0 },\n]\n";

}  // namespace

// Two .toml files written out of name order, two files that are not tables and must be ignored,
// and a user file holding only a comment.
TEST(DeviceTables, FilesAddToTheBuiltInTableInNameOrderThenTheUsersFile) {
    TableFiles files;
    files.system("20-second.toml",
                 "boot = [{ vid = 0x1234, pid = 0x0B00, usage = 1, usage_page = 0xFF01, interface_number = -1 }]\n");
    files.system("10-first.toml", kKeyboard);
    files.system("notes.txt", "not a table");
    files.system(".10-first.toml.swp", "not a table");
    files.user("# only a comment: nothing to add\n");

    const auto tables = qv::load_device_tables(files.locations());
    const auto& builtin = qv::builtin_support_table();
    // Four sources: built-in, then the two .toml files sorted by name, then the user file.
    // notes.txt and the hidden .swp file do not appear.
    ASSERT_EQ(tables.sources.size(), 4u);
    EXPECT_EQ(tables.sources[0].name, "built-in");
    EXPECT_EQ(fs::path(tables.sources[1].name).filename(), "10-first.toml");
    EXPECT_EQ(fs::path(tables.sources[2].name).filename(), "20-second.toml");
    EXPECT_EQ(tables.sources[3].name, files.user_file().string());
    for (const auto& source : tables.sources) EXPECT_EQ(source.fault, std::nullopt) << source.name;

    // Each file adds exactly one row to its list, and the vendor list stays as built in.
    EXPECT_EQ(tables.table.support.size(), builtin.support.size() + 1);
    EXPECT_EQ(tables.table.boot.size(), builtin.boot.size() + 1);
    EXPECT_EQ(tables.table.vendor, builtin.vendor);
    EXPECT_EQ(tables.table.fault(), std::nullopt);
    // The new keyboard is recognised as such, its vendor interface too (the built-in shape).
    EXPECT_EQ(tables.table.classify({"p", 0x1234, 0x0001, 1, 6, 0, false, {}}),
              std::vector{qv::InterfaceKind::Keyboard});
    EXPECT_EQ(tables.table.classify({"p", 0x1234, 0x0001, 0xFFFF, 1, 1, false, {}}),
              std::vector{qv::InterfaceKind::Vendor});
    // The boot row's vid and pid pair now counts as a hotplug candidate.
    EXPECT_TRUE(tables.table.is_hotplug_candidate({0x1234, 0x0B00}));
}

TEST(DeviceTables, NoFilesIsTheBuiltInTable) {
    // A missing system folder and no user file give exactly one source and the built-in rows.
    const auto tables = qv::load_device_tables({"/nonexistent/devices.d", std::nullopt});
    ASSERT_EQ(tables.sources.size(), 1u);
    EXPECT_EQ(tables.table.support, qv::builtin_support_table().support);
    EXPECT_EQ(tables.table.boot, qv::builtin_support_table().boot);
}

// A bad file is skipped whole, named with the line at fault; the files around it still count.
TEST(DeviceTables, ABadFileIsSkippedWholeWithItsLine) {
    const std::string good_row = "  { vid = 0x1234, pid = 0x0001, usage = 6, usage_page = 1, interface_number = 0 },\n";
    // Each case gives the line the fault must be reported on and a piece its message must contain.
    // An empty piece accepts any message.
    struct Case {
        std::string name;
        std::string text;
        std::size_t line;
        std::string fault;  // a part of the fault's text
    };
    // The built-in table already holds rows for vendor 0xFFF0, so the cases that use it test
    // clashes with the built-in table rather than within the file.
    const Case cases[] = {
        {"not TOML", "support = [\n" + good_row + "  { vid = \n]\n", 3, ""},
        {"misspelt key",
         "support = [\n" + good_row + "  { vid = 1, pid = 2, usage = 6, usagepage = 1, interface_number = 0 },\n]\n", 3,
         "unknown key `usagepage`"},
        {"misspelt list", "# a comment\nvendor = [{ usage = 1, usage_page = 2, interface_number = 1 }]\n", 2,
         "spelt `vender`"},
        {"zero product id",
         "support = [\n" + good_row +
             "  { vid = 0x1234, pid = 0, usage = 6, usage_page = 1, interface_number = 0 },\n]\n",
         3, "zero vendor or product id"},
        {"id too large",
         "boot = [\n  { vid = 0x12345, pid = 1, usage = 6, usage_page = 1, interface_number = 0 },\n]\n", 2,
         "does not fit"},
        {"id as a string", "support = [{ vid = \"1234\", pid = 1, usage = 6, usage_page = 1, interface_number = 0 }]\n",
         1, "does not fit"},
        {"row twice in the file", "support = [\n" + good_row + good_row + "]\n", 3, "twice in `support`"},
        {"row of the built-in table",
         "support = [\n\n  { vid = 0xFFF0, pid = 0x0001, usage = 6, usage_page = 1, interface_number = 0 },\n]\n", 3,
         "twice in `support`"},
        {"keyboard pair in boot mode",
         "support = [\n" + good_row +
             "]\nboot = [\n  { vid = 0x1234, pid = 1, usage = 1, usage_page = 0xFF01, interface_number = -1 },\n]\n",
         5, "a keyboard and a keyboard in boot mode"},
        {"built-in boot pair as keyboard",
         "support = [{ vid = 0xFFF0, pid = 0x0B00, usage = 6, usage_page = 1, interface_number = 0 }]\n", 1,
         "a keyboard and a keyboard in boot mode"},
        {"vendor shape twice", "vender = [\n  { usage = 1, usage_page = 0xFFFF, interface_number = 1 },\n]\n", 2,
         "vendor shape twice"},
        {"missing key", "boot = [\n  { vid = 1, pid = 2, usage = 6, usage_page = 1 },\n]\n", 2,
         "missing key `interface_number`"},
        {"list not a list", "support = 5\n", 1, "is not a list"},
    };
    for (const auto& c : cases) {
        TableFiles files;
        // The bad file sorts first, so it is source 1. The good file after it shows that loading
        // carries on.
        files.system("10-bad.toml", c.text);
        files.system(
            "20-good.toml",
            "boot = [{ vid = 0x4321, pid = 0x0B00, usage = 1, usage_page = 0xFF01, interface_number = -1 }]\n");
        const auto tables = qv::load_device_tables(files.locations());
        ASSERT_EQ(tables.sources.size(), 3u) << c.name;
        const auto& bad = tables.sources[1];
        ASSERT_NE(bad.fault, std::nullopt) << c.name;
        EXPECT_EQ(bad.fault->line, c.line) << c.name << ": " << bad.fault->what;
        EXPECT_NE(bad.fault->what.find(c.fault), std::string::npos) << c.name << ": " << bad.fault->what;
        // A skipped file contributes no rows at all, not even the good rows before the faulty
        // line.
        EXPECT_TRUE(bad.rows.support.empty() && bad.rows.boot.empty() && bad.rows.vendor.empty()) << c.name;
        EXPECT_FALSE(tables.table.is_hotplug_candidate({0x1234, 0x0001})) << c.name;  // nothing of the bad file
        EXPECT_TRUE(tables.table.is_hotplug_candidate({0x4321, 0x0B00})) << c.name;   // the next file still counts
        // A bad file does not make the combined table itself faulty.
        EXPECT_EQ(tables.table.fault(), std::nullopt) << c.name;
    }
}

TEST(DeviceTables, SkippedFileLineNamesTheFileAndTheLine) {
    EXPECT_EQ(qv::skipped_file_line({"/etc/qv-driver/devices.d/10-a.toml", {}, qv::TableFault{7, "unknown key `x`"}}),
              "device table /etc/qv-driver/devices.d/10-a.toml:7: unknown key `x`; the file is skipped");
    EXPECT_EQ(qv::skipped_file_line({"/x.toml", {}, qv::TableFault{0, "cannot open it: Permission denied"}}),
              "device table /x.toml: cannot open it: Permission denied; the file is skipped");
}

TEST(DeviceTables, UserFileFollowsTheXdgRule) {
    struct Case {
        const char* config_home;
        const char* home;
        std::optional<fs::path> user_file;
    };
    // XDG_CONFIG_HOME is used only when it is absolute; otherwise HOME/.config is used, and with
    // neither set there is no user file.
    const Case cases[] = {
        {"/cfg", "/home/u", fs::path("/cfg/qv-driver/devices.toml")},
        {nullptr, "/home/u", fs::path("/home/u/.config/qv-driver/devices.toml")},
        {"relative", "/home/u", fs::path("/home/u/.config/qv-driver/devices.toml")},  // not absolute: ignored
        {nullptr, nullptr, std::nullopt},
    };
    // The cases change XDG_CONFIG_HOME and HOME for the whole process, so both are saved here and
    // restored afterwards.
    const auto saved_config =
        std::getenv("XDG_CONFIG_HOME") ? std::optional<std::string>(std::getenv("XDG_CONFIG_HOME")) : std::nullopt;
    const auto saved_home = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    // A null value unsets the variable rather than setting it to an empty string.
    const auto set = [](const char* name, const char* value) { value ? ::setenv(name, value, 1) : ::unsetenv(name); };
    for (const auto& c : cases) {
        set("XDG_CONFIG_HOME", c.config_home);
        set("HOME", c.home);
        const auto locations = qv::default_table_locations();
        // The system folder stays the same whatever the environment holds.
        EXPECT_EQ(locations.system_folder, "/etc/qv-driver/devices.d");
        EXPECT_EQ(locations.user_file, c.user_file) << (c.config_home ? c.config_home : "unset");
    }
    set("XDG_CONFIG_HOME", saved_config ? saved_config->c_str() : nullptr);
    set("HOME", saved_home ? saved_home->c_str() : nullptr);
}
