// Writes the udev rule for the built-in support table to the file named by its argument.

#include "qv_usb_detect/udev_rules.hpp"

#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: qv-udev-rules OUTPUT\n";
        return 2;
    }
    std::ofstream out(argv[1]);
    out << qv::udev_rules(qv::support_config());
    return out ? 0 : 1;
}
