/*
 * Checks the installed udev rules file, named at build time by QV_UDEV_RULES_FILE, against the
 * built-in table. Each line that is neither empty nor a comment must be one hidraw uaccess rule,
 * and the pairs these rules name must equal those of the support and boot lists.
 */
#include "discovery/support_table.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

// The rule installed with the service: every vid/pid pair of the table, nothing else.
TEST(UdevRule, GeneratedRuleCoversExactlyTheTablesKeyboards) {
    std::ifstream file(QV_UDEV_RULES_FILE);
    ASSERT_TRUE(file) << QV_UDEV_RULES_FILE;
    const std::regex rule(
        R"re(SUBSYSTEM=="hidraw", ATTRS\{idVendor\}=="([0-9a-f]{4})", ATTRS\{idProduct\}=="([0-9a-f]{4})", TAG\+="uaccess")re");
    std::set<std::pair<std::uint16_t, std::uint16_t>> in_rule, in_table;
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, rule)) << line;
        // Ids are four lowercase hex digits, read base 16.
        in_rule.insert({static_cast<std::uint16_t>(std::stoul(match[1], nullptr, 16)),
                        static_cast<std::uint16_t>(std::stoul(match[2], nullptr, 16))});
    }
    for (const auto* list : {&qv::builtin_support_table().support, &qv::builtin_support_table().boot})
        for (const auto& row : *list) in_table.insert({row.vid, row.pid});
    EXPECT_EQ(in_rule, in_table);
}
