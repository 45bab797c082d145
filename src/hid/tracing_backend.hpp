#pragma once

// A backend that writes a line for every open and every transfer of the backend it
// wraps, for bug reports: what the service said to a keyboard and what it answered.

#include "hid/hid_backend.hpp"

#include <memory>

namespace qv {

// Each line: "hid TIME PATH WHAT", TIME in UTC with microseconds, WHAT one of
//   open | close | feature-out N: HEX | feature-in N: HEX | input N: HEX | EVENT error: TEXT
// (N the byte count, HEX the bytes as two-digit hex separated by spaces), on the
// console's standard output, written from the thread of the call.
std::shared_ptr<HidBackend> make_tracing_backend(std::shared_ptr<HidBackend> inner);

// Whether QV_DRIVER_TRACE (given as `value`, null when unset) turns tracing on: any value
// but empty, "0", "no", "false" and "off".
bool trace_switch_on(const char* value);

}  // namespace qv
