#pragma once

#include "discovery/support_table.hpp"

#include <string>

namespace qv {

// A udev rule that gives the logged-in user access (TAG+="uaccess") to the hidraw nodes
// of every keyboard of the table, in normal and in boot mode; nothing else. `origin`
// becomes its first comment line: where the rule came from, and how to change it.
inline constexpr char kBuiltinRuleOrigin[] =
    "Generated from the built-in support table of qv-driver; edit the table, not this file.";
std::string udev_rules(const SupportTable& table, std::string_view origin = kBuiltinRuleOrigin);

}  // namespace qv
