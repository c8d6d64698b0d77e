// Socket options of a listening TCP socket that differ by platform.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace courier::platform {

// Call on an open, not yet bound acceptor. A restarted program can bind its port
// again while connections of its previous run linger, and no other program can bind
// the same port beside it.
void prepare_listen_socket(boost::asio::ip::tcp::acceptor& acceptor);

// Whether the event loop can wait for a connection to be pending on a listening socket
// and accept it then. Where it cannot (the wait never ends under Wine), accepts are
// started directly.
bool can_wait_for_connections();

}  // namespace courier::platform
