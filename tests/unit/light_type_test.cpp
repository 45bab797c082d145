/*
 * Checks how a light-mode answer maps to a LightType and to its printed name.
 */
#include "qv_dev_manger/light_type.hpp"

#include <gtest/gtest.h>

#include <vector>

TEST(LightType, KeyboardsReportedEffectAndPrintedNames) {
    struct Case {
        std::vector<std::uint8_t> answer;
        std::string mode;
    };
    // Short or empty answers print as Other, and the byte after 0x15 does not appear in Screen(0).
    const Case cases[] = {
        {{0x87, 0x14}, "Music1"}, {{0x87, 0x15, 9}, "Screen(0)"}, {{0x87, 0x16}, "Music2"},
        {{0x87, 0x17}, "Other"},  {{0x87}, "Other"},              {{}, "Other"},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::light_type_name(qv::light_type_of(c.answer)), c.mode);
    EXPECT_EQ(qv::light_type_name(qv::LightType::screen(1)), "Screen(1)");
}
