// Limits of the local status endpoint, on both sides. The defaults suit the programs;
// tests shorten them.
#pragma once

#include <chrono>
#include <cstddef>

namespace courier {

struct StatusLimits {
    // Connecting, and each step of the key proof.
    std::chrono::milliseconds handshake{5000};
    // The answer to a request that does not wait, and the margin added to one that does.
    std::chrono::milliseconds reply{10000};
    // Connections the endpoint holds that have not proved the key yet; beyond it the
    // oldest of them is dropped. Well below the descriptor limit of the service units.
    std::size_t max_unproved{256};
};

}  // namespace courier
