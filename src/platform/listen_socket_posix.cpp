#include "platform/listen_socket.h"

namespace courier::platform {

void prepare_listen_socket(boost::asio::ip::tcp::acceptor& acceptor) {
    // Here SO_REUSEADDR only lets a new listener past sockets in TIME_WAIT; it never
    // lets two listeners share the port.
    acceptor.set_option(boost::asio::socket_base::reuse_address(true));
}

// A listening socket is readable while a connection waits to be accepted.
bool can_wait_for_connections() { return true; }

}  // namespace courier::platform
