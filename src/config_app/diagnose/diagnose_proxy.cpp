/*
 * Opens a real tunnel through the configured proxy and turns the outcome into a route and a worded
 * result. check_proxy() settles the cases with no proxy to use at once, then runs the attempt
 * against a timer on a private io_context, so the call blocks its thread until one of the two
 * wins. A ProxyError goes on to proxy_failure(), which picks the advice by failure kind.
 * inspection_hint() stands apart: it looks at a TLS failure, not at the tunnel.
 */
#include "config_app/diagnose/diagnose_proxy.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "platform/proxy_tunnel.h"

namespace courier::diagnose {

namespace asio = boost::asio;

namespace {

// Whole seconds print as seconds and the rest as milliseconds, so nothing is rounded: 10000 gives
// "10 s", 1500 gives "1500 ms".
std::string seconds(std::chrono::milliseconds ms) {
    return ms.count() % 1000 == 0 ? fmt::format("{} s", ms.count() / 1000)
                                  : fmt::format("{} ms", ms.count());
}

}  // namespace

Result proxy_failure(const proxy::ProxyError& e) {
    const std::string where = fmt::format("through the proxy {} to {}", e.proxy(), e.destination());
    switch (e.kind()) {
        case proxy::FailureKind::unreachable:
            return problem_result(
                Outcome::fail, fmt::format("cannot reach the proxy {}: {}", e.proxy(), e.what()),
                "check proxy in the [server] section (or the machine's proxy setting) "
                "and that the proxy runs");
        case proxy::FailureKind::auth_required:
            return problem_result(Outcome::fail, fmt::format("no tunnel {}: {}", where, e.what()),
                                  "set proxy_user and proxy_password in the [server] section to an "
                                  "account the proxy accepts");
        case proxy::FailureKind::auth_unsupported:
            return problem_result(
                Outcome::fail, fmt::format("no tunnel {}: {}", where, e.what()),
                "ask the proxy's administrators to allow Basic authentication for this "
                "machine, or to let it connect to the agent server without a login");
        case proxy::FailureKind::refused:
            return problem_result(
                Outcome::fail, fmt::format("no tunnel {}: {}", where, e.what()),
                "ask the proxy's administrators to allow CONNECT to the agent server's "
                "host and port");
        // These kinds leave the switch for the general advice below it, which questions whether
        // the address is an HTTP proxy at all.
        case proxy::FailureKind::too_long:
        case proxy::FailureKind::too_slow:
        case proxy::FailureKind::malformed:
            break;
    }
    return problem_result(
        Outcome::fail, fmt::format("no tunnel {}: {}", where, e.what()),
        "check that proxy names an HTTP proxy (http://host:port) that answers CONNECT");
}

std::string inspection_hint(const tls::Failure& failure) {
    if (failure.kind != tls::FailureKind::not_trusted) return {};
    return fmt::format(
        "something on the path (a proxy or a security product) may be inspecting TLS: the "
        "certificate was issued by \"{}\", a CA outside ca-bundle.crt",
        failure.issuer.empty() ? std::string("an unnamed issuer") : failure.issuer);
}

ProxyCheck check_proxy(const std::optional<proxy::Endpoint>& endpoint, const std::string& host,
                       const std::string& port, std::chrono::milliseconds limit) {
    // The route starts as direct, and the two early returns below leave it so with a pass: no
    // proxy applies to this destination.
    ProxyCheck out;
    if (!endpoint) {
        out.result.outcome = Outcome::pass;
        out.result.note = "none set: direct connections";
        return out;
    }
    if (proxy::is_loopback_destination(host)) {
        out.result.outcome = Outcome::pass;
        out.result.note =
            fmt::format("{} is not used for the loopback address {}", endpoint->display(), host);
        return out;
    }
    proxy::Limits limits;
    limits.answer = limit;
    asio::io_context io;
    std::exception_ptr error;
    bool timed_out = false;
    std::string remote;
    // The coroutine refers to this function's locals instead of copying them; that holds because
    // io.run() below does not return before the coroutine has ended.
    auto open = [&]() -> asio::awaitable<std::string> {
        auto transport = co_await proxy::open_transport(endpoint, limits, host, port);
        boost::system::error_code ec;
        // The error code is dropped: the tunnel has opened by now, so a failing close does not
        // change the answer.
        transport.socket.close(ec);
        co_return transport.remote;
    };
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, limit);
            // With wait_for_one() the first operation to complete cancels the other, so an open
            // tunnel does not sit out the timer. The timer spans the whole of open(), connecting
            // included.
            auto group = asio::experimental::make_parallel_group(
                asio::co_spawn(io, open(), asio::deferred), timer.async_wait(asio::deferred));
            auto result =
                co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            // Element 0 lists the operations in order of completion: a leading 1 is the timer, a
            // leading 0 is open(), whose exception and return value are elements 1 and 2. The
            // timer is tested first because an open() that it cancelled may report an error too.
            if (std::get<0>(result)[0] == 1) {
                timed_out = true;
            } else if (std::get<1>(result)) {
                error = std::get<1>(result);
            } else {
                remote = std::get<2>(result);
            }
        },
        [&](std::exception_ptr e) {
            // Takes what escapes the outer coroutine itself; a failure of open() arrives through
            // the group's result instead.
            if (e) error = e;
        });
    // Both operations run on this thread, so after this call timed_out and error are final and
    // need no lock.
    io.run();
    out.result.details = {{"proxy", endpoint->display()}, {"source", endpoint->source}};
    if (!endpoint->user.empty()) out.result.details["user"] = endpoint->user;
    if (timed_out) {
        out.route = Route::failed;
        auto r =
            problem_result(Outcome::fail,
                           fmt::format("cannot reach the proxy {}: no connection within {}",
                                       endpoint->display(), seconds(limit)),
                           "a firewall may drop the connection to the proxy; check its address");
        // problem_result() builds a new Result, so the proxy, source and user details are copied
        // over before it replaces the old one.
        r.details = out.result.details;
        out.result = std::move(r);
        return out;
    }
    if (error) {
        out.route = Route::failed;
        auto details = out.result.details;
        try {
            // Rethrown to sort the failure by type: a ProxyError has a kind, status and schemes to
            // report, other exceptions just their text.
            std::rethrow_exception(error);
        } catch (const proxy::ProxyError& e) {
            out.result = proxy_failure(e);
            details["reason"] = std::string(proxy::to_string(e.kind()));
            if (e.status() != 0) details["status"] = e.status();
            if (!e.schemes().empty()) details["schemes"] = e.schemes();
        } catch (const std::exception& e) {
            out.result =
                problem_result(Outcome::fail, fmt::format("the proxy step failed: {}", e.what()),
                               "check proxy in the [server] section");
        }
        out.result.details = std::move(details);
        return out;
    }
    out.route = Route::tunnel;
    out.result.outcome = Outcome::pass;
    out.result.note =
        fmt::format("{} opened a tunnel to {}:{} (set by {}{})", endpoint->display(), host, port,
                    endpoint->source, endpoint->user.empty() ? "" : ", as user " + endpoint->user);
    return out;
}

}  // namespace courier::diagnose
