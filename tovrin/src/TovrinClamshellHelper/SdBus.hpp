#pragma once
// Owners of sd-bus objects, so every early return lets go of the bus and the
// messages it answered.

#include <memory>

#include <systemd/sd-bus.h>

namespace tovrin::sdbus {

struct BusClose {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};

using Bus = std::unique_ptr<sd_bus, BusClose>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

}  // namespace tovrin::sdbus
