#include "service/https_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <memory>
#include <optional>

namespace courier::https {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

Url Url::parse(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size() ||
        !std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        })) {
        throw HttpsError(fmt::format("not an https URL: {}", url));
    }
    std::string_view rest = url.substr(scheme.size());
    const auto auth_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, auth_end);
    std::string_view path = auth_end == std::string_view::npos ? "" : rest.substr(auth_end);
    // A fragment has meaning only to the client and is not sent in a request.
    if (const auto hash = path.find('#'); hash != std::string_view::npos)
        path = path.substr(0, hash);
    if (authority.find('@') != std::string_view::npos) {
        throw HttpsError(fmt::format("user information in URL: {}", url));
    }

    Url out;
    std::string_view port;
    // A bracketed IPv6 address contains colons itself, so the port is looked for only after the
    // closing bracket.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            throw HttpsError(fmt::format("bad host in URL: {}", url));
        out.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') throw HttpsError(fmt::format("bad host in URL: {}", url));
            port = after.substr(1);
        }
    } else {
        const auto colon = authority.rfind(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (out.host.empty()) throw HttpsError(fmt::format("no host in URL: {}", url));
    // Covers both a missing port and a bare trailing colon, as in "h:".
    if (port.empty()) port = "443";
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw HttpsError(fmt::format("bad port in URL: {}", url));
    }
    out.port = std::string(port);
    out.target = path.empty() ? "/" : std::string(path);
    // A query directly after the host leaves no path, but a request target must start with a
    // slash.
    if (out.target.front() == '?') out.target = "/" + out.target;
    return out;
}

namespace {

// Closes the stream when its deadline passes, so that whatever read or write is
// pending ends. Re-arming replaces the deadline.
class Watchdog {
public:
    // The weak pointer keeps a pending timer from holding the connection open after its owner has
    // dropped it.
    Watchdog(const asio::any_io_executor& ex, std::weak_ptr<tls::Stream> stream)
        : timer_(ex), state_(std::make_shared<State>()) {
        state_->stream = std::move(stream);
    }
    // A handler that is already queued can still run after this, which is why it captures the
    // shared state and not the Watchdog itself.
    ~Watchdog() { timer_.cancel(); }

    void arm(Clock::duration limit) {
        // If the first deadline has expired with its handler still queued, re-arming makes the
        // generation 2; that handler carries 1 and does nothing.
        const auto generation = ++state_->generation;
        timer_.expires_after(limit);
        timer_.async_wait([state = state_, generation](error_code ec) {
            // A deadline replaced after it had already expired must not fire.
            if (ec || generation != state->generation) return;
            // Set before closing, so that the flag is already up when the interrupted operation
            // reports its failure.
            state->fired = true;
            if (auto stream = state->stream.lock()) stream->close();
        });
    }
    bool fired() const { return state_->fired; }

private:
    struct State {
        std::weak_ptr<tls::Stream> stream;
        std::uint64_t generation = 0;
        bool fired = false;
    };
    asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};

// A cancellation of the calling task passes through unchanged; everything else
// becomes an HttpsError naming the URL.
[[noreturn]] void translate(const std::string& url, bool timed_out) {
    try {
        throw;
    } catch (const HttpsError&) {
        throw;
    } catch (const tls::TlsError& e) {
        throw HttpsError(fmt::format("TLS failure for {}: {}", url, e.what()));
    } catch (const proxy::ProxyError& e) {
        HttpsError error(fmt::format("request to {} through proxy {} failed: {}", url, e.proxy(),
                                     e.what()));
        error.proxy = e.proxy();
        error.proxy_failure = e.what();
        throw error;
    } catch (const boost::system::system_error& e) {
        if (timed_out) throw HttpsError(fmt::format("time limit reached for {}", url));
        if (e.code() == asio::error::operation_aborted) throw;
        throw HttpsError(fmt::format("request to {} failed: {}", url, e.code().message()));
    }
}

asio::awaitable<std::shared_ptr<tls::Stream>> connect(tls::Context& context, const Url& url,
                                                      const std::string& text,
                                                      Clock::duration limit) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    timer.expires_after(limit);
    auto connecting = tls::Stream::connect(context, url.host, url.port);
    // Whichever ends first cancels the other; a cancellation of this task reaches both.
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, std::move(connecting), asio::deferred),
        timer.async_wait(asio::deferred));
    // The result holds the completion order, the connect's exception, its stream and the timer's
    // error code, in that order. The group completes only after both operations have ended.
    auto result =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const auto& order = std::get<0>(result);
    // Index 1 is the timer. Without an error it really expired; with one it was cancelled from
    // outside, so the task's cancellation is passed on.
    if (order[0] == 1) {
        if (!std::get<3>(result)) {
            throw HttpsError(fmt::format("time limit reached connecting to {}", text));
        }
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (auto failure = std::get<1>(result)) {
        try {
            std::rethrow_exception(failure);
        } catch (...) {
            // The time limit was dealt with above, so an aborted connect counts as a cancellation
            // here.
            translate(text, false);
        }
    }
    co_return std::shared_ptr<tls::Stream>(std::move(std::get<2>(result)));
}

http::request<http::empty_body> make_request(const Url& url) {
    http::request<http::empty_body> req(http::verb::get, url.target, 11);
    req.set(http::field::host, url.port == "443" ? url.host : url.host + ":" + url.port);
    req.set(http::field::user_agent, "courier-update");
    req.set(http::field::connection, "close");
    return req;
}

}  // namespace

// Takes the URL by value because the coroutine needs it after suspending; `context` is a reference
// and must outlive the call.
asio::awaitable<Document> get_document(tls::Context& context, std::string url, Limits limits) {
    const Url parsed = Url::parse(url);
    auto stream = co_await connect(context, parsed, url, limits.connect);
    Watchdog watchdog(stream->get_executor(), stream);
    Document doc;
    try {
        // Armed once, so this single limit covers sending the request and reading both header and
        // body.
        watchdog.arm(limits.document);
        auto req = make_request(parsed);
        co_await http::async_write(*stream, req, asio::use_awaitable);
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(limits.max_document_bytes);
        co_await http::async_read_header(*stream, buffer, parser, asio::use_awaitable);
        doc.status = parser.get().result_int();
        if (doc.status == 200) {
            co_await http::async_read(*stream, buffer, parser, asio::use_awaitable);
            doc.body = parser.release().body();
        }
    } catch (...) {
        stream->close();
        translate(url, watchdog.fired());
    }
    stream->close();
    co_return doc;
}

// The sink gets data as it arrives and only for status 200. A later failure still throws, so the
// caller must be ready to discard a partial download.
asio::awaitable<int> download(tls::Context& context, std::string url, BodySink sink,
                              Limits limits) {
    const Url parsed = Url::parse(url);
    // Taken before connecting, so time spent on the connection counts towards the total.
    const auto deadline = Clock::now() + limits.total;
    auto stream = co_await connect(context, parsed, url, limits.connect);
    Watchdog watchdog(stream->get_executor(), stream);
    // Each step gets the idle limit, cut to what remains of the total: with 30 s idle and 12 s
    // left it arms 12 s, and past the deadline it arms zero and fires at once.
    auto arm = [&] {
        const auto left = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration(0));
        watchdog.arm(std::min<Clock::duration>(limits.idle, left));
    };
    int status = 0;
    try {
        arm();
        auto req = make_request(parsed);
        co_await http::async_write(*stream, req, asio::use_awaitable);
        beast::flat_buffer buffer;
        http::response_parser<http::buffer_body> parser;
        // Beast's own body limit miscounts bodies that end at EOF; ours is below.
        parser.body_limit(boost::none);
        arm();
        co_await http::async_read_header(*stream, buffer, parser, asio::use_awaitable);
        status = parser.get().result_int();
        if (status == 200) {
            std::array<char, 1024> piece{};
            std::uint64_t received = 0;
            // An empty body is already done after the header, so the sink is then not called.
            while (!parser.is_done()) {
                parser.get().body().data = piece.data();
                parser.get().body().size = piece.size();
                arm();
                // The error is taken as a value because need_buffer merely says that the piece is
                // full, which is normal here.
                auto [ec, n] = co_await http::async_read(*stream, buffer, parser,
                                                         asio::as_tuple(asio::use_awaitable));
                (void)n;
                if (ec == http::error::need_buffer) ec = {};
                if (ec) throw boost::system::system_error(ec);
                // The parser lowers `size` to the space left: 24 remaining of 1024 means 1000
                // bytes arrived.
                const std::size_t got = piece.size() - parser.get().body().size;
                received += got;
                // Checked before the sink is called, so the sink never receives more than the
                // limit; a body of exactly that size passes.
                if (received > limits.max_download_bytes) {
                    throw HttpsError(fmt::format("download from {} exceeds {} bytes", url,
                                                 limits.max_download_bytes));
                }
                if (got > 0) sink(piece.data(), got);
            }
        }
    } catch (...) {
        stream->close();
        translate(url, watchdog.fired());
    }
    stream->close();
    co_return status;
}

}  // namespace courier::https
