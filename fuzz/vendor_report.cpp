// Input reports of a keyboard's vendor interface, of any length: made into the message the
// vendor stream carries, classified, and rendered for the console.

#include "invariants.hpp"
#include "keyboard/vendor_device.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> report(data, size);

    const auto message = qv::make_vendor_message(qv::DeviceInfo{}, report);
    for (std::size_t i = 0; i < message.raw.size(); ++i) FUZZ_CHECK(message.raw[i] == (i < size ? data[i] : 0));
    FUZZ_CHECK(message.kind == qv::classify_vendor_report(message.raw));
    using Tag = qv::VendorEventKind::Tag;
    FUZZ_CHECK(message.kind.tag == Tag::SystemSwitch || message.kind.system == qv::SystemKind::Win);
    FUZZ_CHECK(!qv::vendor_event_name(message.kind).empty());

    // One console line that gives back exactly the report's bytes.
    const auto text = qv::render_byte_string(report);
    FUZZ_CHECK(fuzz::is_printable_ascii(text));
    FUZZ_CHECK(text.starts_with("b\"") && text.ends_with('"') && text.size() >= 3);
    const auto bytes = fuzz::unescape(std::string_view(text).substr(2, text.size() - 3), true);
    FUZZ_CHECK(bytes && std::equal(bytes->begin(), bytes->end(), report.begin(), report.end(),
                                   [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
    return 0;
}
