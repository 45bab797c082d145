/*
 * Checks the byte-level protocol helpers against fixed expected bytes: frame padding and check
 * sums, music frame layouts, feedback states, command tables, device ids, vendor report
 * classification and printing, and the reported light effect. Each test builds its input by hand
 * and compares every byte or printed name, so a change to a frame layout or an error text fails
 * here.
 */
#include "keyboard/vendor_device.hpp"
#include "protocol/command_table.hpp"
#include "protocol/frame.hpp"
#include "protocol/light_type.hpp"
#include "protocol/vendor_report.hpp"

#include <gtest/gtest.h>

#include <vector>

using Bytes = std::vector<std::uint8_t>;

// Each frame is compared over its whole length, so the zero padding is checked as well as the sum.
// The kind-0 sum is 0xFF minus the low byte of bytes 0 to 6, written into byte 7 over whatever was
// there: 1 to 7 sum to 28 (0x1C), giving 0xE3. Kind 1 sums bytes 0 to 7 into byte 8: 1 + 1 gives
// 0xFD. Kinds 2 and 7 add no sum.
TEST(Frames, PaddingAndCheckSums) {
    struct Case {
        std::string name;
        Bytes bytes;
        qv::CheckSumKind kind;
        std::map<std::size_t, std::uint8_t> expected;  // positions that are not 0
    };
    const Case cases[] = {
        {"one byte, kind 0", {0x02}, 0, {{0, 0x02}, {7, 0xFD}}},
        {"all zero, kind 0", {0x00}, 0, {{7, 0xFF}}},
        {"all zero, kind 1", {0x00}, 1, {{8, 0xFF}}},
        {"kind 0 overwrites byte 7",
         {1, 2, 3, 4, 5, 6, 7, 0x55, 9},
         0,
         {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 0xE3}, {8, 9}}},
        {"kind 1 overwrites byte 8", {1, 0, 0, 0, 0, 0, 0, 1, 0x55}, 1, {{0, 1}, {7, 1}, {8, 0xFD}}},
        {"kind 2 leaves it", {1, 2}, 2, {{0, 1}, {1, 2}}},
        {"kind 7 leaves it", {1, 2}, 7, {{0, 1}, {1, 2}}},
        {"screen colour", {0x0E, 0x10, 0x20, 0x30}, 0, {{0, 0x0E}, {1, 0x10}, {2, 0x20}, {3, 0x30}, {7, 0x91}}},
    };
    for (const auto& c : cases) {
        auto frame = qv::build_frame(c.bytes, c.kind);
        ASSERT_TRUE(frame) << c.name;
        for (std::size_t i = 0; i < frame->size(); ++i) {
            auto want = c.expected.count(i) ? c.expected.at(i) : 0;
            EXPECT_EQ((*frame)[i], want) << c.name << " byte " << i;
        }
    }

    // 64 bytes is the longest command accepted, and 65 is refused with this exact error text.
    EXPECT_TRUE(qv::build_frame(Bytes(64, 1), 2));
    auto too_long = qv::build_frame(Bytes(65, 1), 2);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().text, "cmd buf lenthg > 64");
}

// 32 levels of 6 pack two per byte as 0x66. Byte 7 then holds the kind-0 sum: 0x0D + 6 x 0x66 =
// 0x271, and 0xFF - 0x71 = 0x8E.
TEST(Frames, MusicFrames) {
    auto packed = qv::packed_music_frame(0x0D, Bytes(32, 6));
    ASSERT_TRUE(packed);
    for (std::size_t i = 0; i < 64; ++i) {
        std::uint8_t want = i == 0 ? 0x0D : i == 7 ? 0x8E : i <= 15 ? 0x66 : 0;
        EXPECT_EQ((*packed)[i], want) << "byte " << i;
    }
    // Even-indexed level in the low nibble.
    Bytes levels(32, 0);
    levels[0] = 1;
    levels[1] = 2;
    EXPECT_EQ((*qv::packed_music_frame(0x0D, levels))[1], 0x21);

    Bytes ramp(32);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint8_t>(i % 7);
    // The wired layout keeps one level per byte from byte 8 on and leaves bytes 1 to 6 zero, so
    // its sum in byte 7 is just 0xFF - 0x0D = 0xF2.
    auto wired = qv::wired_music_frame(0x0D, ramp);
    ASSERT_TRUE(wired);
    EXPECT_EQ((*wired)[0], 0x0D);
    for (std::size_t i = 1; i < 7; ++i) EXPECT_EQ((*wired)[i], 0);
    EXPECT_EQ((*wired)[7], 0xF2);
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ((*wired)[8 + i], ramp[i]);
}

TEST(Frames, FbStateAndCommandTable) {
    qv::Frame answer{};
    answer[0] = 1;
    answer[1] = 80;
    answer[2] = 0;
    answer[3] = 1;
    // Only the third byte changes next: 0 there reads as online and 1 as offline.
    EXPECT_EQ(qv::parse_fb_state(answer), (qv::FbState{true, 80, true, true}));
    answer[2] = 1;
    EXPECT_FALSE(qv::parse_fb_state(answer).is_online);

    const auto& codes = qv::command_table();
    EXPECT_EQ(codes.FEA_CMD_GET_INFOR, 0x8F);
    EXPECT_EQ(codes.FEA_CMD_GET_LEDPARAM, 0x87);
    EXPECT_EQ(codes.FEA_CMD_SET_AUDIO, 0x0D);
    EXPECT_EQ(codes.FEA_CMD_SET_WINDOWS, 0x0E);
    // The first failing key decides; the text must be ASCII and the values integers.
    const std::pair<std::string, std::string> refused[] = {
        {"FEA_CMD_SET_REV = 0x00\r\n", "missing key `FEA_CMD_GET_REV`"},
        {"FEA_CMD_SET_REV = 0x100\r\n", "`FEA_CMD_SET_REV` does not fit a byte"},
        {"FEA_CMD_SET_REV = 1e300\r\n", "`FEA_CMD_SET_REV` does not fit a byte"},
        {"FEA_CMD_SET_REV = 1.0\r\n", "`FEA_CMD_SET_REV` does not fit a byte"},
        {"# \xC5\xA0\r\nFEA_CMD_SET_REV = 0x00\r\n", "a byte outside ASCII"},
    };
    // 0x100, 1.0 and 1e300 all give the same does-not-fit text, and a file whose one line is valid
    // still fails on the first required key it lacks.
    for (const auto& [text, error] : refused) {
        auto parsed = qv::parse_command_table(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().text, error) << text;
    }

    qv::Frame id{0x8F, 0x78, 0x56, 0x34, 0x12};
    // Bytes 1 to 4 are read low byte first, so 78 56 34 12 becomes 0x12345678.
    EXPECT_EQ(qv::device_id_of(id, false), 0x12345678u);
    EXPECT_EQ(qv::device_id_of(id, true), 0x92345678u);  // bit 31: behind a receiver
    // Only 1 and 2 map to themselves, and each other value shown falls back to kind 0.
    EXPECT_EQ(qv::check_sum_kind_of(1), 1);
    EXPECT_EQ(qv::check_sum_kind_of(2), 2);
    for (std::int64_t other : {0, 5, 7, -1}) EXPECT_EQ(qv::check_sum_kind_of(other), 0);
}

TEST(VendorReports, Classification) {
    using Tag = qv::VendorEventKind::Tag;
    struct Case {
        std::array<std::uint8_t, 4> head;
        std::string kind;
    };
    const Case cases[] = {
        {{0x05, 0x0F, 0x01, 0x00}, "Start"},
        {{0x05, 0x0F, 0x00, 0x00}, "Stop"},
        {{0x05, 0x0F, 0x01, 0x01}, "Unknown"},
        {{0x05, 0x0D, 0x00, 0x00}, "Reset"},
        {{0x05, 0x0D, 0x00, 0x01}, "Unknown"},
        {{0x05, 0x05, 0x00, 0x00}, "LightSwitch"},
        {{0x01, 0x05, 0x00, 0x00}, "LightSwitch"},
        {{0x01, 0x02, 0x00, 0x00}, "ProfileSwitch"},
        {{0x05, 0x03, 0x02, 0x00}, "SystemSwitch(Mac)"},
        {{0x05, 0x03, 0x00, 0x00}, "SystemSwitch(Win)"},
        {{0x05, 0x03, 0x01, 0x00}, "SystemSwitch(Win)"},
        {{0x05, 0x03, 0x00, 0x01}, "Unknown"},
        {{0x00, 0x00, 0x00, 0x00}, "Unknown"},
    };
    // The first two bytes pick the event, and the last two must match that event's pattern or the
    // result is Unknown. LightSwitch is accepted with a first byte of either 0x05 or 0x01.
    for (const auto& c : cases) EXPECT_EQ(qv::vendor_event_name(qv::classify_vendor_report(c.head)), c.kind);

    std::array<std::uint8_t, 65> report{0x05, 0x0F, 0x01, 0x00};
    auto message = qv::make_vendor_message(qv::DeviceInfo{}, report);
    EXPECT_EQ(message.kind.tag, Tag::Start);
    // Of the 65-byte report, only the first four bytes are kept as raw.
    EXPECT_EQ(message.raw, (std::array<std::uint8_t, 4>{0x05, 0x0F, 0x01, 0x00}));
}

TEST(VendorReports, ByteStringRendering) {
    std::array<std::uint8_t, 65> report{0x05, 0x0F, 0x01, 0x00};
    std::string zeros;
    for (int i = 0; i < 62; ++i) zeros += "\\0";
    // Zero bytes print as \0 and other non-printable bytes as lowercase \x escapes. After the
    // three leading bytes come the 62 zeros that fill the 65-byte report.
    EXPECT_EQ(qv::render_byte_string(report), "b\"\\x05\\x0f\\x01" + zeros + "\"");

    const Bytes mixed{'A', 'B', '"', '\\', '\t', '\n', '\r', 0x7F, 0xFF, ' '};
    EXPECT_EQ(qv::render_byte_string(mixed), "b\"AB\\\"\\\\\\t\\n\\r\\x7f\\xff \"");
}

TEST(LightType, KeyboardsReportedEffectAndPrintedNames) {
    struct Case {
        std::vector<std::uint8_t> answer;
        std::string mode;
    };
    const Case cases[] = {
        {{0x87, 0x14}, "Music1"}, {{0x87, 0x15, 9}, "Screen(0)"},
        {{0x87, 0x16}, "Music2"}, {{0x87, 0x17}, "Other"},
        {{0x87}, "Other"},        {{}, "Other"},
    };
    // The second byte picks the mode, and answers shorter than two bytes give Other. A third byte
    // does not show in the Screen number.
    for (const auto& c : cases) EXPECT_EQ(qv::light_type_name(qv::light_type_of(c.answer)), c.mode);
    EXPECT_EQ(qv::light_type_name(qv::LightType::screen(1)), "Screen(1)");
}
