// The TCP connection under every TLS connection: straight to the destination, or
// to a proxy that opens a CONNECT tunnel to it. Both TLS implementations start
// their handshake on the socket this gives.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>

#include "platform/proxy.h"

namespace courier::proxy {

struct Transport {
    boost::asio::ip::tcp::socket socket;
    // How the connection reports its peer: "address:port", or through a proxy
    // "host:port via http://proxy:port".
    std::string remote;
};

// The CONNECT request for host:port, with the Basic credentials when a user is set.
std::string connect_request(const Endpoint& proxy, const std::string& host,
                            const std::string& port);

// Without a proxy, or for a loopback destination: resolves host and connects as
// before (socket errors as boost::system::system_error). With one: connects to the
// proxy, asks for a tunnel and reads the answer within the limits; every failure on
// the proxy's side is a ProxyError. A cancellation of the caller passes through.
boost::asio::awaitable<Transport> open_transport(const std::optional<Endpoint>& proxy,
                                                 const Limits& limits, std::string host,
                                                 std::string port);

}  // namespace courier::proxy
