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
    // A port still in use is bound again after waits that start at bind_retry_first and
    // double up to bind_retry_longest, until bind_retry_limit has passed. On Windows a
    // restarted agent meets its own port so while the connections that its previous run
    // accepted are still closing.
    std::chrono::milliseconds bind_retry_first{250};
    std::chrono::milliseconds bind_retry_longest{4000};
    std::chrono::milliseconds bind_retry_limit{30000};
};

}  // namespace courier
