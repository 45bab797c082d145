// Writes the udev rule for the built-in support table to the file named by its argument.

#include "discovery/udev_rules.hpp"

#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: qv-udev-rules OUTPUT\n";
        return 2;
    }
    std::ofstream out(argv[1]);
    out << qv::udev_rules(qv::builtin_support_table());
    return out ? 0 : 1;
}
