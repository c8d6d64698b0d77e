#include <winsock2.h>

#include "platform/listen_socket.h"

namespace courier::platform {

void prepare_listen_socket(boost::asio::ip::tcp::acceptor& acceptor) {
    // SO_REUSEADDR would let another program bind the same port here; exclusive use
    // keeps the port ours.
    using exclusive_use =
        boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    acceptor.set_option(exclusive_use(true));
}

// Accepts complete through the completion port; a readiness wait on a listening
// socket is not reliable (under Wine it never completes).
bool can_wait_for_connections() { return false; }

}  // namespace courier::platform
