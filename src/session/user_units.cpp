/*
 * Starts and stops units of the user's service manager over the user's D-Bus, then polls the
 * unit's ActiveState until it reaches the wanted state. A unit stuck in "failed" ends the wait
 * with an error, and so does a unit that never settles. Each call opens its own bus connection,
 * which change uses for both the job request and the polling.
 */
#include "session/user_units.hpp"

#include "bus/sd_bus.hpp"

#include <chrono>
#include <cstdint>
#include <thread>

using namespace std::chrono_literals;

namespace session {
namespace {

constexpr const char* kSystemd = "org.freedesktop.systemd1";
// Per-call limit for the bus, in microseconds: 5,000,000 µs is 5 s, about the same span as the
// polling loop in change (50 tries of 100 ms).
constexpr std::uint64_t kCallLimitUsec = 5'000'000;

using bus::BusError;
using bus::BusPtr;
using bus::MessagePtr;

// The unit's ActiveState, or nothing when it cannot be read.
std::string active_state(sd_bus* bus, const std::string& unit) {
    BusError error;
    sd_bus_message* reply = nullptr;
    // LoadUnit answers with the unit's object path, loading the unit if needed, so a unit that is
    // not running still gives a path whose ActiveState can be read.
    if (sd_bus_call_method(bus, kSystemd, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "LoadUnit",
                           &error.error, &reply, "s", unit.c_str()) < 0)
        return {};
    MessagePtr owned(reply);
    const char* path = nullptr;
    if (sd_bus_message_read(reply, "o", &path) < 0 || !path) return {};
    char* state = nullptr;
    BusError read_error;
    if (sd_bus_get_property_string(bus, kSystemd, path, "org.freedesktop.systemd1.Unit", "ActiveState",
                                   &read_error.error, &state) < 0)
        return {};
    // sd-bus allocates the property string for the caller, so it is copied out and then freed
    // here.
    std::string text = state;
    free(state);
    return text;
}

// method is a Manager method that takes a unit name and a job mode. settled is the ActiveState
// that counts as done, and it also picks "start" or "stop" for the failure message.
rt::Result<void> change(const char* method, const std::string& unit, const char* settled) {
    sd_bus* opened = nullptr;
    if (int r = sd_bus_open_user(&opened); r < 0)
        return rt::Error{std::string("no user bus to reach the service manager (") + std::strerror(-r) + ")"};
    BusPtr bus(opened);
    sd_bus_set_method_call_timeout(bus.get(), kCallLimitUsec);
    BusError error;
    sd_bus_message* reply = nullptr;
    // Job mode "replace" lets this job replace a conflicting queued job for the same unit.
    const int r =
        sd_bus_call_method(bus.get(), kSystemd, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", method,
                           &error.error, &reply, "ss", unit.c_str(), "replace");
    MessagePtr owned(reply);
    if (r < 0) return rt::Error{std::string(method) + " " + unit + ": " + error.text(r)};
    // The job runs on: wait until the unit has got where it was sent (or gave up).
    for (int tries = 0; tries < 50; ++tries) {
        // An unreadable state comes back empty, matches neither settled nor "failed", and only
        // costs one more try.
        const auto state = active_state(bus.get(), unit);
        if (state == settled) return {};
        if (state == "failed")
            return rt::Error{unit + " failed to " + (std::string(settled) == "active" ? "start" : "stop")};
        std::this_thread::sleep_for(100ms);
    }
    return rt::Error{unit + " did not settle in 5 s"};
}

}  // namespace

rt::Result<void> UserUnits::start(const std::string& unit) { return change("StartUnit", unit, "active"); }
rt::Result<void> UserUnits::stop(const std::string& unit) { return change("StopUnit", unit, "inactive"); }

}  // namespace session
