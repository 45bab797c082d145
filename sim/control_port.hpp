#pragma once

// The simulator's control port on loopback: one command line in (at most 4096 bytes), one
// answer line out. Sessions are coroutines on the loop given.

#include "runtime/loop.hpp"
#include "runtime/result.hpp"

#include <memory>

namespace sim {

class Simulator;

// Listens on 127.0.0.1:`port`; nothing, or why it could not.
rt::Result<std::monostate> serve_control(rt::Loop& loop, unsigned short port, std::shared_ptr<Simulator> simulator);

// The control port of a program's command line: digits of a port number, or nothing.
std::optional<unsigned short> port_argument(const std::string& arg);

}  // namespace sim
