// Which process holds a listening TCP socket: lets the monitor tell an agent that has
// stopped answering on its status port from another program on that port.
#pragma once

#include <cstdint>
#include <optional>

namespace courier::platform {

// The id of the process that listens on the IPv4 TCP port (on any local address),
// or nullopt when nothing listens there or the system does not tell (a process of
// another account on POSIX, for one). Throws nothing.
std::optional<std::int64_t> listening_port_owner(std::uint16_t port) noexcept;

}  // namespace courier::platform
