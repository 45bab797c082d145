/*
 * Renders the table as udev rules text: a header led by `origin`, then one hidraw line per vid/pid
 * pair, `support` rows first and then `boot` rows, each tagging the node for seat access and for
 * the user service manager.
 */
#include "discovery/udev_rules.hpp"

#include <cstdio>
#include <set>
#include <utility>

namespace qv {

std::string udev_rules(const SupportTable& table, std::string_view origin) {
    std::string text = "# " + std::string(origin) + "\n" +
                       "# Lets the user of the local seat open the keyboards' hidraw nodes (numbered below 73,\n"
                       "# so that the seat's access rules see the tag), and has the users' service managers\n"
                       "# start the service when one is plugged in.\n";
    std::set<std::pair<std::uint16_t, std::uint16_t>> written;
    for (const auto* list : {&table.support, &table.boot}) {
        for (const auto& row : *list) {
            // A pair that is in both lists, or twice in one, is written once, at its first place.
            if (!written.insert({row.vid, row.pid}).second) continue;
            char line[256];
            std::snprintf(
                line, sizeof line,
                "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"%04x\", ATTRS{idProduct}==\"%04x\", TAG+=\"uaccess\", "
                "TAG+=\"systemd\", ENV{SYSTEMD_USER_WANTS}+=\"qv-driver.service\"\n",
                row.vid, row.pid);
            text += line;
        }
    }
    return text;
}

}  // namespace qv
