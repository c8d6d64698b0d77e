#include "platform/proxy_tunnel.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "platform/proxy_answer.h"

namespace courier::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string base64(std::string_view in) {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                           (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    if (i < in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += i + 1 < in.size() ? ALPHABET[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string authority(const std::string& host, const std::string& port) {
    return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                               : fmt::format("{}:{}", host, port);
}

bool has_scheme(const std::vector<std::string>& schemes, std::string_view name) {
    return std::any_of(schemes.begin(), schemes.end(), [&](const std::string& s) {
        return std::equal(s.begin(), s.end(), name.begin(), name.end(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
        });
    });
}

std::string status_text(const Answer& a) {
    return a.reason.empty() ? fmt::format("status {}", a.status)
                            : fmt::format("status {} {}", a.status, a.reason);
}

// The failure that a complete answer other than 2xx stands for.
ProxyError refusal(const Endpoint& proxy, const std::string& destination, const Answer& a) {
    const std::string offered =
        a.schemes.empty() ? std::string("none named") : fmt::format("{}", fmt::join(a.schemes, ", "));
    if (a.status == 407) {
        if (!a.schemes.empty() && !has_scheme(a.schemes, "Basic")) {
            return ProxyError(
                FailureKind::auth_unsupported,
                fmt::format("the proxy asks for authentication by {}, which this program does not "
                            "speak (it speaks Basic only) ({})",
                            offered, status_text(a)),
                proxy.display(), destination, a.status, a.reason, a.schemes);
        }
        const std::string text =
            proxy.user.empty()
                ? fmt::format("the proxy asks for authentication and no proxy user is set ({}, "
                              "offers {})",
                              status_text(a), offered)
                : fmt::format("the proxy refused the user name and password of {} ({}, offers {})",
                              proxy.user, status_text(a), offered);
        return ProxyError(FailureKind::auth_required, text, proxy.display(), destination,
                          a.status, a.reason, a.schemes);
    }
    return ProxyError(FailureKind::refused,
                      fmt::format("the proxy refused the tunnel ({})", status_text(a)),
                      proxy.display(), destination, a.status, a.reason, a.schemes);
}

asio::awaitable<tcp::endpoint> connect_direct(tcp::socket& socket, const std::string& host,
                                              const std::string& port) {
    tcp::resolver resolver(socket.get_executor());
    auto endpoints = co_await resolver.async_resolve(host, port, asio::use_awaitable);
    co_return co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
}

struct Exchanged {
    ParseResult parsed;
    std::size_t received = 0;  // bytes read, the head and whatever followed it
    bool too_long = false;     // `limit` bytes came without an empty line
};

// Sends the request and reads the head of the answer.
asio::awaitable<Exchanged> exchange(tcp::socket& socket, std::string request, std::size_t limit) {
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    std::string received;
    std::array<char, 1024> chunk{};
    for (;;) {
        // Never more than the limit, and never past the head: after it come the
        // destination's own bytes, which belong to TLS.
        const std::size_t room = std::min(chunk.size(), limit + 1 - received.size());
        error_code ec;
        const std::size_t n = co_await socket.async_read_some(
            asio::buffer(chunk.data(), room), asio::redirect_error(asio::use_awaitable, ec));
        received.append(chunk.data(), n);
        ParseResult parsed = parse_answer(received);
        if (parsed.status != ParseStatus::incomplete) {
            co_return Exchanged{std::move(parsed), received.size(), false};
        }
        if (received.size() > limit) co_return Exchanged{{}, received.size(), true};
        if (ec) throw boost::system::system_error(ec);
    }
}

[[noreturn]] void unreachable(const error_code& ec, const Endpoint& proxy,
                              const std::string& destination) {
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    throw ProxyError(FailureKind::unreachable,
                     fmt::format("cannot reach the proxy: {}", ec.message()), proxy.display(),
                     destination);
}

[[noreturn]] void unsendable(const Endpoint& proxy, const std::string& destination) {
    throw ProxyError(FailureKind::malformed, "the destination's name cannot be sent to a proxy",
                     proxy.display(), destination);
}

// The timer ended first: the time limit, or the caller's cancellation.
[[noreturn]] void too_slow(const error_code& timer_ec, const Limits& limits, const Endpoint& proxy,
                           const std::string& destination) {
    if (timer_ec) throw boost::system::system_error(asio::error::operation_aborted);
    const auto ms = limits.answer.count();
    throw ProxyError(FailureKind::too_slow,
                     fmt::format("the proxy gave no answer within {}",
                                 ms % 1000 == 0 ? fmt::format("{} s", ms / 1000)
                                                : fmt::format("{} ms", ms)),
                     proxy.display(), destination);
}

// The exchange failed before an answer was judged.
[[noreturn]] void broken(const std::exception_ptr& failure, const Endpoint& proxy,
                         const std::string& destination) {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        throw ProxyError(FailureKind::malformed,
                         fmt::format("the proxy closed the connection before its answer ended: {}",
                                     e.code().message()),
                         proxy.display(), destination);
    }
}

// Throws the failure that an answer stands for; returns for a tunnel opened.
void judge(const Exchanged& got, const Limits& limits, const Endpoint& proxy_endpoint,
           const std::string& destination) {
    const Endpoint* proxy = &proxy_endpoint;
    if (got.too_long) {
        throw ProxyError(FailureKind::too_long,
                         fmt::format("the proxy's answer is longer than {} bytes",
                                     limits.answer_bytes),
                         proxy->display(), destination);
    }
    const ParseResult& parsed = got.parsed;
    if (parsed.status == ParseStatus::malformed) {
        throw ProxyError(FailureKind::malformed,
                         fmt::format("the proxy's answer is not HTTP: {}", parsed.error),
                         proxy->display(), destination);
    }
    if (parsed.answer.status < 200 || parsed.answer.status > 299) {
        throw refusal(*proxy, destination, parsed.answer);
    }
    if (parsed.answer.head_size != got.received) {
        throw ProxyError(FailureKind::malformed,
                         "the proxy sent data after its answer, before TLS began",
                         proxy->display(), destination, parsed.answer.status, parsed.answer.reason);
    }
}

// A name that can stand in a request line: no blanks, controls, "/" or "@".
bool sendable(const std::string& host) {
    return !host.empty() && std::none_of(host.begin(), host.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F || c == '/' || c == '@';
    });
}

}  // namespace

std::string connect_request(const Endpoint& proxy, const std::string& host,
                            const std::string& port) {
    const std::string target = authority(host, port);
    std::string request = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", target, target);
    if (!proxy.user.empty()) {
        request += "Proxy-Authorization: Basic " + base64(proxy.user + ":" + proxy.password) +
                   "\r\n";
    }
    request += "\r\n";
    return request;
}

namespace {

asio::awaitable<Transport> open_direct(std::string host, std::string port) {
    tcp::socket socket(co_await asio::this_coro::executor);
    const auto peer = co_await connect_direct(socket, host, port);
    socket.set_option(tcp::no_delay(true));
    Transport direct{std::move(socket),
                     fmt::format("{}:{}", peer.address().to_string(), peer.port())};
    co_return direct;
}

asio::awaitable<Transport> open_tunnel(Endpoint proxy, Limits limits, std::string host,
                                       std::string port) {
    auto ex = co_await asio::this_coro::executor;
    const std::string destination = authority(host, port);
    if (!sendable(host)) unsendable(proxy, destination);
    tcp::socket socket(ex);
    error_code ec;
    tcp::resolver resolver(ex);
    auto endpoints = co_await resolver.async_resolve(proxy.host, proxy.port,
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
        co_await asio::async_connect(socket, endpoints,
                                     asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) unreachable(ec, proxy, destination);
    socket.set_option(tcp::no_delay(true));

    // Whichever ends first cancels the other; a cancellation of the caller reaches both.
    asio::steady_timer timer(ex);
    timer.expires_after(limits.answer);
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, exchange(socket, connect_request(proxy, host, port), limits.answer_bytes),
                       asio::deferred),
        timer.async_wait(asio::deferred));
    auto result =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (std::get<0>(result)[0] == 1) too_slow(std::get<3>(result), limits, proxy, destination);
    if (auto failure = std::get<1>(result)) broken(failure, proxy, destination);
    judge(std::get<2>(result), limits, proxy, destination);
    Transport tunnel{std::move(socket), fmt::format("{} via {}", destination, proxy.display())};
    co_return tunnel;
}

}  // namespace

asio::awaitable<Transport> open_transport(const std::optional<Endpoint>& proxy,
                                          const Limits& limits, std::string host,
                                          std::string port) {
    if (!proxy || is_loopback_destination(host)) {
        co_return co_await open_direct(std::move(host), std::move(port));
    }
    co_return co_await open_tunnel(*proxy, limits, std::move(host), std::move(port));
}

}  // namespace courier::proxy
