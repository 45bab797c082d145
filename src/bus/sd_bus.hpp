#pragma once

// Ownership of sd-bus's objects, and its error texts, for whoever talks D-Bus.

#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>
#include <string>

namespace bus {

struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&error); }
    // The error's message, or the text of the call's result when it has none.
    std::string text(int code) const {
        if (error.message) return error.message;
        return std::strerror(-code);
    }
    bool is(const char* name) const { return sd_bus_error_has_name(&error, name); }
};

}  // namespace bus
