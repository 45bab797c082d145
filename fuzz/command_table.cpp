// The command table's TOML text.

#include "protocol/command_table.hpp"
#include "invariants.hpp"

// Any text, however malformed, must either parse or fail with a non-empty reason.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto table = qv::parse_command_table({reinterpret_cast<const char*>(data), size});
    if (!table) FUZZ_CHECK(!table.error().text.empty());
    return 0;
}
