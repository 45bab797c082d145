/*
 * Tests the tracing decorator over the simulated HID bus, and the parsing of its on/off switch.
 * The decorator writes one console line per open, transfer, failure and close. Each line starts
 * with "hid" and a UTC time stamp to the microsecond, which the helpers here check and strip
 * before the rest of the line is compared.
 */
#include "hid/tracing_backend.hpp"
#include "console_capture.hpp"
#include "hid_bus.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

// Splits on newlines; any text after the last newline is dropped, so only complete lines are
// counted.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start))
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// The line without its time stamp, which is checked once for its form.
std::string without_time(const std::string& line) {
    static const std::regex stamp(R"(^hid \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    return std::regex_replace(line, stamp, "");
}

}  // namespace

// Every open and transfer through the decorator gives one line with its bytes, and the
// wrapped backend's answers pass through unchanged.
TEST(TracingBackend, LogsEveryTransferOfTheSimulatedBus) {
    // The boot keyboard is plugged without access granted, so opening it fails and logs an error
    // line.
    auto bus = std::make_shared<sim::SimulatedBus>();
    auto vendor =
        std::make_shared<sim::VendorInterface>(qv::HidInterface{"sim/k/vendor", 0xFFF0, 1, 0xFFFF, 1, 1, false, {}});
    bus->plug(std::make_shared<sim::WiredKeyboard>(qv::HidInterface{"sim/k/kbd", 0xFFF0, 1, 1, 6, 0, false, {}},
                                                   sim::KeyboardModel{}));
    bus->plug(vendor);
    bus->plug(
        std::make_shared<sim::BootKeyboard>(qv::HidInterface{"sim/b/boot", 0xFFF0, 0x0B00, 0xFF01, 1, 0, true, {}}),
        /*granted=*/false);
    auto traced = qv::make_tracing_backend(bus);
    EXPECT_EQ(traced->enumerate().size(), bus->enumerate().size());

    // Capture starts after the enumerate calls, so only the lines from the block below are
    // counted.
    ConsoleCapture console;
    {
        auto keyboard = traced->open("sim/k/kbd");
        ASSERT_TRUE(keyboard);
        std::vector<std::uint8_t> frame(65, 0);
        frame[1] = 0x8F;  // the id query; the answer holds the id
        ASSERT_EQ(*(*keyboard)->send_feature_report(frame), 65u);
        std::vector<std::uint8_t> answer(65, 0);
        ASSERT_EQ(*(*keyboard)->get_feature_report(answer), 65u);
        EXPECT_EQ(answer[2], 0x78);  // passed through: id 12345678, least significant byte first

        auto reader = traced->open("sim/k/vendor");
        ASSERT_TRUE(reader);
        vendor->push_report({0x05, 0x0F, 0x01});
        std::vector<std::uint8_t> report(65, 0);
        // The log shows the three bytes read, not the 65-byte buffer; after detach the next read
        // fails and logs an input error.
        ASSERT_EQ(*(*reader)->read(report), 3u);
        vendor->detach();
        EXPECT_FALSE((*reader)->read(report));

        EXPECT_FALSE(traced->open("sim/b/boot"));
    }
    const auto lines = lines_of(console.text());
    std::vector<std::string> events;
    for (const auto& line : lines) events.push_back(without_time(line));
    // Nine lines: two opens, feature out, feature in, input, input error, the failed open and two
    // closes.
    ASSERT_EQ(events.size(), 9u) << console.text();
    EXPECT_EQ(events[0], "sim/k/kbd open");
    EXPECT_EQ(
        events[1], "sim/k/kbd feature-out 65: 00 8f" + [] {
            std::string zeros;
            for (int i = 0; i < 63; ++i) zeros += " 00";
            return zeros;
        }());
    EXPECT_TRUE(events[2].starts_with("sim/k/kbd feature-in 65: 00 8f 78 56 34 12 ")) << events[2];
    EXPECT_EQ(events[3], "sim/k/vendor open");
    EXPECT_EQ(events[4], "sim/k/vendor input 3: 05 0f 01");
    EXPECT_TRUE(events[5].starts_with("sim/k/vendor input error: ")) << events[5];
    EXPECT_TRUE(events[6].starts_with("sim/b/boot open error: hidapi error: ")) << events[6];
    // Handles close in reverse order of opening.
    EXPECT_EQ(events[7], "sim/k/vendor close");
    EXPECT_EQ(events[8], "sim/k/kbd close");
}

TEST(TracingBackend, SwitchValues) {
    struct Case {
        const char* value;
        bool on;
    };
    // Unset, empty and the words for off all count as off, while 1, yes and on count as on.
    const Case cases[] = {{nullptr, false}, {"", false}, {"0", false},  {"no", false}, {"false", false},
                          {"off", false},   {"1", true}, {"yes", true}, {"on", true}};
    for (const auto& c : cases) EXPECT_EQ(qv::trace_switch_on(c.value), c.on) << (c.value ? c.value : "unset");
}
