#pragma once

#include "discovery/support_table.hpp"

#include <string>

namespace qv {

// A udev rule that gives the logged-in user access (TAG+="uaccess") to the hidraw nodes
// of every keyboard of the table, in normal and in boot mode; nothing else.
std::string udev_rules(const SupportTable& table);

}  // namespace qv
