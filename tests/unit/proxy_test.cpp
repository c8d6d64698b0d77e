// The outbound proxy: the parser of the proxy's answer, the settings, and the
// tunnel against a stand-in proxy on loopback that answers what each case needs.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config_fixtures.h"
#include "platform/proxy.h"
#include "platform/proxy_answer.h"
#include "platform/proxy_tunnel.h"
#include "service/proxy_setting.h"

namespace courier::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using proxy::FailureKind;
using proxy::ParseStatus;

// ---- the answer ---------------------------------------------------------------------

TEST(ProxyAnswer, ParsesOrWaitsOrRefuses) {
    struct Case {
        std::string bytes;
        ParseStatus status;
        int code = 0;
        std::vector<std::string> schemes = {};
        std::string reason = {};
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", ParseStatus::complete, 200, {},
         "Connection established"},
        {"HTTP/1.0 200 OK\n\n", ParseStatus::complete, 200, {}, "OK"},
        {"HTTP/1.1 200\r\n\r\n", ParseStatus::complete, 200},
        {"HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\n\r\nnope!", ParseStatus::complete, 403,
         {}, "Forbidden"},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n"
         "Proxy-Authenticate: Basic realm=\"corp, inc\"\r\n"
         "proxy-authenticate: Negotiate\r\n"
         "Proxy-Authenticate: NTLM, Digest realm=\"x\", nonce=\"a,b\", qop=\"auth\"\r\n\r\n",
         ParseStatus::complete, 407, {"Basic", "Negotiate", "NTLM", "Digest"}},
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: Negotiate abc+/==\r\n\r\n", ParseStatus::complete,
         407, {"Negotiate"}},
        // Nothing yet, or a head that has not ended.
        {"", ParseStatus::incomplete},
        {"HTTP/1", ParseStatus::incomplete},
        {"HTTP/1.1 200 OK\r\nVia: x\r\n", ParseStatus::incomplete},
        // Not an HTTP answer: judged as soon as the first bytes show it.
        {"SSH-2.0-OpenSSH", ParseStatus::malformed},
        {"\x16\x03\x01", ParseStatus::malformed},
        {"HTTP/2 200\r\n\r\n", ParseStatus::malformed},
        {"HTTP/1.1 20 OK\r\n\r\n", ParseStatus::malformed},
        {"HTTP/1.1 2000 OK\r\n\r\n", ParseStatus::malformed},
        {"HTTP/1.1 099 OK\r\n\r\n", ParseStatus::malformed},
        {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", ParseStatus::malformed},
        {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", ParseStatus::malformed},
        {std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n", 27), ParseStatus::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto r = proxy::parse_answer(c.bytes);
        EXPECT_EQ(r.status, c.status) << r.error;
        if (c.status != ParseStatus::complete) continue;
        EXPECT_EQ(r.answer.status, c.code);
        EXPECT_EQ(r.answer.schemes, c.schemes);
        if (!c.reason.empty()) {
            EXPECT_EQ(r.answer.reason, c.reason);
        }
    }
}

TEST(ProxyAnswer, HeadSizeStopsAtTheEmptyLine) {
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    const auto r = proxy::parse_answer(head + "\x16\x03\x03 server bytes");
    ASSERT_EQ(r.status, ParseStatus::complete);
    EXPECT_EQ(r.answer.head_size, head.size());
}

// ---- settings -----------------------------------------------------------------------

TEST(ProxyUrl, ReadsAddressesAndRefusesTheRest) {
    struct Case {
        std::string url;
        bool userinfo;
        bool scheme_optional;
        std::optional<std::vector<std::string>> want;  // host, port, user, password
    };
    const std::vector<Case> cases = {
        {"http://proxy.corp:3128", false, false, {{"proxy.corp", "3128", "", ""}}},
        {"HTTP://10.1.2.3:8080/", false, false, {{"10.1.2.3", "8080", "", ""}}},
        {"http://[fd00::1]:3128", false, false, {{"fd00::1", "3128", "", ""}}},
        {"proxy.corp:3128", false, true, {{"proxy.corp", "3128", "", ""}}},
        {"http://bob:s%40cret@proxy:3128", true, true, {{"proxy", "3128", "bob", "s@cret"}}},
        {"http://bob@proxy:3128", true, true, {{"proxy", "3128", "bob", ""}}},
        {"http://bob:secret@proxy:3128", false, false, std::nullopt},
        {"proxy.corp:3128", false, false, std::nullopt},
        {"https://proxy:3128", false, false, std::nullopt},
        {"socks5://proxy:1080", false, true, std::nullopt},
        {"http://proxy", false, false, std::nullopt},
        {"http://proxy:", false, false, std::nullopt},
        {"http://proxy:0", false, false, std::nullopt},
        {"http://proxy:65536", false, false, std::nullopt},
        {"http://proxy:31x8", false, false, std::nullopt},
        {"http://proxy:3128/path", false, false, std::nullopt},
        {"http://:3128", false, false, std::nullopt},
        {"http://fd00::1:3128", false, false, std::nullopt},
        {"http://pro xy:3128", false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        if (!c.want) {
            EXPECT_THROW(proxy::parse_proxy_url(c.url, c.userinfo, c.scheme_optional),
                         std::invalid_argument);
            continue;
        }
        const auto e = proxy::parse_proxy_url(c.url, c.userinfo, c.scheme_optional);
        EXPECT_EQ((std::vector<std::string>{e.host, e.port, e.user, e.password}), *c.want);
    }
    EXPECT_EQ(proxy::parse_proxy_url("http://[fd00::1]:3128", false).display(),
              "http://[fd00::1]:3128");
}

TEST(ProxyUrl, PicksTheHttpsEntryOfAWinHttpList) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"proxy:3128", "proxy:3128"},
        {"http=a:80;https=b:8443", "b:8443"},
        {"http=a:80 https=b:8443", "b:8443"},
        {"https=b:8443;c:3128", "b:8443"},
        {"c:3128;https=b:8443", "b:8443"},
        {"HTTPS=b:1", "b:1"},
        {"http=a:80", std::nullopt},
        {"ftp=a:21;http=b:80", std::nullopt},
        {"", std::nullopt},
        {";;", std::nullopt},
    };
    for (const auto& [list, want] : cases) {
        SCOPED_TRACE(list);
        EXPECT_EQ(proxy::https_entry_of_proxy_list(list), want);
    }
}

TEST(ProxyUrl, LoopbackDestinationsGoDirect) {
    for (const char* host : {"localhost", "LocalHost", "agent.localhost", "127.0.0.1",
                             "127.9.8.7", "::1", "[::1]", "::ffff:127.0.0.1"}) {
        EXPECT_TRUE(proxy::is_loopback_destination(host)) << host;
    }
    for (const char* host : {"agent.example", "10.0.0.1", "128.0.0.1", "::2", "localhost.corp",
                             "mylocalhost", ""}) {
        EXPECT_FALSE(proxy::is_loopback_destination(host)) << host;
    }
}

TEST(ProxySetting, ConfigFirstThenTheSystem) {
    const platform::SystemProxy env{"http://envuser:envpass@env-proxy:8080", "https_proxy", true};
    const platform::SystemProxy winhttp{"win-proxy:3128", "WinHTTP", false};
    struct Case {
        std::string ini;
        std::optional<platform::SystemProxy> system;
        // display, user, password, source; absent: no proxy
        std::optional<std::vector<std::string>> want;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt, std::nullopt},
        {"[server]\nproxy =\n", std::nullopt, std::nullopt},
        {"", env, {{"http://env-proxy:8080", "envuser", "envpass", "https_proxy"}}},
        {"", winhttp, {{"http://win-proxy:3128", "", "", "WinHTTP"}}},
        {"[server]\nproxy = none\n", env, std::nullopt},
        {"[server]\nproxy = NONE\n", winhttp, std::nullopt},
        {"[server]\nproxy = http://cfg:3128\n", env, {{"http://cfg:3128", "", "", "config.ini"}}},
        {"[server]\nproxy = http://cfg:3128\nproxy_user = ann\nproxy_password = p%%w\n",
         std::nullopt,
         {{"http://cfg:3128", "ann", "p%w", "config.ini"}}},
        // The configured login replaces the one in the environment's URL.
        {"[server]\nproxy_user = ann\nproxy_password = pw\n", env,
         {{"http://env-proxy:8080", "ann", "pw", "https_proxy"}}},
        {"[server]\nproxy_user = ann\n", winhttp, {{"http://win-proxy:3128", "ann", "", "WinHTTP"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        TempConfig ini(c.ini);
        const auto got = proxy_setting(ini.config(), c.system);
        if (!c.want) {
            EXPECT_FALSE(got.has_value());
            continue;
        }
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ((std::vector<std::string>{got->display(), got->user, got->password, got->source}),
                  *c.want);
    }
}

TEST(ProxySetting, WrongFormsAreConfigErrors) {
    const std::vector<std::string> bad = {
        "[server]\nproxy = http://bob:secret@cfg:3128\n",  // the password belongs in proxy_password
        "[server]\nproxy = cfg:3128\n",
        "[server]\nproxy = socks5://cfg:1080\n",
        "[server]\nproxy = http://cfg:3128\nproxy_password = pw\n",
        "[server]\nproxy = http://cfg:3128\nproxy_user = a:b\nproxy_password = pw\n",
    };
    for (const auto& ini : bad) {
        SCOPED_TRACE(ini);
        TempConfig config(ini);
        try {
            proxy_setting(config.config(), std::nullopt);
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            // The error names the setting and never repeats a password.
            EXPECT_NE(std::string(e.what()).find("proxy"), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
        }
    }
    // A broken system setting is named by its source, without its value.
    TempConfig empty("");
    try {
        proxy_setting(empty.config(),
                      platform::SystemProxy{"socks5://u:hunter22@x:1", "HTTPS_PROXY", true});
        ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("HTTPS_PROXY"), std::string::npos);
        EXPECT_EQ(std::string(e.what()).find("hunter22"), std::string::npos);
    }
}

TEST(ProxySetting, ThePasswordIsASecretKey) {
    for (const char* key : {"proxy_password", "PROXY_PASSWORD", " Proxy_Password ", "password",
                            "db_password", "status_key"}) {
        EXPECT_TRUE(Config::is_secret_key(key)) << key;
    }
    for (const char* key : {"proxy_user", "proxy", "passwords", "password_hint"}) {
        EXPECT_FALSE(Config::is_secret_key(key)) << key;
    }
}

// ---- the tunnel against a stand-in proxy ---------------------------------------------

TEST(ProxyTunnel, RequestCarriesHostAndBasicCredentials) {
    proxy::Endpoint p{"proxy", "3128", "", "", ""};
    EXPECT_EQ(proxy::connect_request(p, "agent.example", "9852"),
              "CONNECT agent.example:9852 HTTP/1.1\r\nHost: agent.example:9852\r\n\r\n");
    p.user = "Aladdin";
    p.password = "open sesame";
    EXPECT_EQ(proxy::connect_request(p, "fd00::5", "443"),
              "CONNECT [fd00::5]:443 HTTP/1.1\r\nHost: [fd00::5]:443\r\n"
              "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

// Accepts one connection on loopback, reads the request head, answers `answer`
// (nothing when absent) and, after a 2xx, echoes what comes through the tunnel.
// Runs on a thread of its own until destroyed.
class StandInProxy {
public:
    explicit StandInProxy(std::optional<std::string> answer)
        : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), answer_(std::move(answer)) {
        asio::co_spawn(io_, serve(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~StandInProxy() {
        io_.stop();
        thread_.join();
    }
    std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }
    // The request head received; empty when none came within a few seconds.
    std::string request(std::chrono::milliseconds wait = 3s) {
        return request_future_.wait_for(wait) == std::future_status::ready ? request_future_.get()
                                                                           : "";
    }

private:
    asio::awaitable<void> serve() {
        boost::system::error_code ec;
        auto token = asio::redirect_error(asio::use_awaitable, ec);
        tcp::socket peer = co_await acceptor_.async_accept(token);
        if (ec) co_return;
        std::string head;
        char c;
        while (!head.ends_with("\r\n\r\n")) {
            co_await asio::async_read(peer, asio::buffer(&c, 1), token);
            if (ec) break;
            head += c;
        }
        request_.set_value(head);
        if (!answer_) {
            // Holds the connection open and says nothing until the test ends.
            co_await asio::async_read(peer, asio::buffer(&c, 1), token);
            co_return;
        }
        co_await asio::async_write(peer, asio::buffer(*answer_), token);
        if (!answer_->starts_with("HTTP/1.1 2")) co_return;
        char buffer[256];
        for (;;) {
            const std::size_t n = co_await peer.async_read_some(asio::buffer(buffer), token);
            if (ec) co_return;
            co_await asio::async_write(peer, asio::buffer(buffer, n), token);
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::optional<std::string> answer_;
    std::promise<std::string> request_;
    std::future<std::string> request_future_ = request_.get_future();
    std::thread thread_;
};

// proxy::Transport holds a socket and has no empty state, which a future needs.
asio::awaitable<std::unique_ptr<proxy::Transport>> open_boxed(std::optional<proxy::Endpoint> p,
                                                              proxy::Limits limits,
                                                              std::string host, std::string port) {
    auto t = co_await proxy::open_transport(p, limits, host, port);
    co_return std::make_unique<proxy::Transport>(std::move(t));
}

struct Opened {
    // Outlives the transport, whose socket belongs to it.
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
    std::unique_ptr<proxy::Transport> transport;
    std::optional<proxy::ProxyError> error;
};

Opened open_through(const proxy::Endpoint& endpoint, const std::string& host,
                    proxy::Limits limits = {}) {
    Opened out;
    auto done = asio::co_spawn(*out.io, open_boxed(endpoint, limits, host, "9852"),
                               asio::use_future);
    out.io->run();
    try {
        out.transport = done.get();
    } catch (const proxy::ProxyError& e) {
        out.error.emplace(e);
    }
    return out;
}

TEST(ProxyTunnel, EachFailureIsNamed) {
    struct Case {
        std::string name;
        std::optional<std::string> answer;
        std::string user;
        FailureKind kind;
        int status;
        std::vector<std::string> says;  // parts of the text
    };
    const std::string long_head = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(20000, 'a');
    const std::vector<Case> cases = {
        {"refused", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "", FailureKind::refused,
         403, {"refused the tunnel", "403 Forbidden"}},
        {"bad gateway", "HTTP/1.1 502 Bad Gateway\r\n\r\n", "", FailureKind::refused, 502,
         {"502 Bad Gateway"}},
        {"login asked, none set",
         "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"c\"\r\n\r\n",
         "", FailureKind::auth_required, 407, {"no proxy user is set", "407", "offers Basic"}},
        {"login refused",
         "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"c\"\r\n"
         "Proxy-Authenticate: Negotiate\r\n\r\n",
         "ann", FailureKind::auth_required, 407, {"refused the user name and password of ann",
                                                  "offers Basic, Negotiate"}},
        {"scheme not spoken",
         "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n"
         "Proxy-Authenticate: NTLM\r\n\r\n",
         "ann", FailureKind::auth_unsupported, 407, {"Negotiate, NTLM", "does not speak",
                                                     "Basic only"}},
        {"too long", long_head, "", FailureKind::too_long, 0, {"longer than 16384 bytes"}},
        {"too slow", std::nullopt, "", FailureKind::too_slow, 0, {"no answer within 300 ms"}},
        {"not http", "SSH-2.0-OpenSSH_9.2\r\n", "", FailureKind::malformed, 0, {"not HTTP"}},
        {"closed early", "HTTP/1.1 403 Forbidden\r\n", "", FailureKind::malformed, 0,
         {"closed the connection"}},
        {"data before TLS", "HTTP/1.1 200 OK\r\n\r\nunexpected", "", FailureKind::malformed, 200,
         {"data after its answer"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandInProxy stand_in(c.answer);
        proxy::Endpoint endpoint{"127.0.0.1", stand_in.port(), c.user, c.user.empty() ? "" : "pw-xyz",
                                 "config.ini"};
        proxy::Limits limits;
        limits.answer = 300ms;
        const auto started = std::chrono::steady_clock::now();
        const auto opened = open_through(endpoint, "agent.example", limits);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        ASSERT_TRUE(opened.error.has_value());
        const auto& e = *opened.error;
        EXPECT_EQ(e.kind(), c.kind) << e.what();
        EXPECT_EQ(e.status(), c.status);
        EXPECT_EQ(e.proxy(), "http://127.0.0.1:" + stand_in.port());
        EXPECT_EQ(e.destination(), "agent.example:9852");
        for (const auto& part : c.says) {
            EXPECT_NE(std::string(e.what()).find(part), std::string::npos)
                << "'" << part << "' not in: " << e.what();
        }
        EXPECT_EQ(std::string(e.what()).find("pw-xyz"), std::string::npos);
        EXPECT_TRUE(stand_in.request().starts_with("CONNECT agent.example:9852 HTTP/1.1\r\n"));
    }
}

TEST(ProxyTunnel, ADestinationThatCannotBeSentIsRefusedBeforeConnecting) {
    StandInProxy stand_in(std::string("HTTP/1.1 200 OK\r\n\r\n"));
    for (const std::string host : {"agent.example\r\nX-Injected: 1", "a b", "user@host", ""}) {
        const auto opened = open_through({"127.0.0.1", stand_in.port(), "", "", ""}, host);
        ASSERT_TRUE(opened.error.has_value()) << host;
        EXPECT_EQ(opened.error->kind(), FailureKind::malformed);
    }
    EXPECT_EQ(stand_in.request(200ms), "");
}

TEST(ProxyTunnel, NothingListeningIsCannotReachTheProxy) {
    std::string port;
    {
        asio::io_context io;
        tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
        port = std::to_string(closed.local_endpoint().port());
    }
    const auto opened = open_through({"127.0.0.1", port, "", "", ""}, "agent.example");
    ASSERT_TRUE(opened.error.has_value());
    EXPECT_EQ(opened.error->kind(), FailureKind::unreachable);
    EXPECT_TRUE(std::string(opened.error->what()).starts_with("cannot reach the proxy"))
        << opened.error->what();
}

TEST(ProxyTunnel, AnOpenedTunnelCarriesBytesBothWays) {
    StandInProxy stand_in(std::string("HTTP/1.1 200 Connection established\r\n\r\n"));
    proxy::Endpoint endpoint{"127.0.0.1", stand_in.port(), "ann", "open sesame", ""};
    auto opened = open_through(endpoint, "agent.example");
    ASSERT_TRUE(opened.transport != nullptr) << (opened.error ? opened.error->what() : "");
    EXPECT_EQ(opened.transport->remote,
              "agent.example:9852 via http://127.0.0.1:" + stand_in.port());
    EXPECT_NE(stand_in.request().find("Proxy-Authorization: Basic YW5uOm9wZW4gc2VzYW1l\r\n"),
              std::string::npos);
    // Blocking calls on the socket of the finished io_context: the tunnel itself.
    auto& socket = opened.transport->socket;
    asio::write(socket, asio::buffer(std::string("ping")));
    char back[4];
    asio::read(socket, asio::buffer(back));
    EXPECT_EQ(std::string(back, 4), "ping");
}

TEST(ProxyTunnel, LoopbackAndNoProxyConnectDirectly) {
    asio::io_context io;
    tcp::acceptor server(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string port = std::to_string(server.local_endpoint().port());
    // A proxy that would answer 403 to anything: it is never asked.
    StandInProxy stand_in(std::string("HTTP/1.1 403 Forbidden\r\n\r\n"));
    for (const std::optional<proxy::Endpoint>& endpoint :
         {std::optional<proxy::Endpoint>{}, std::optional<proxy::Endpoint>{proxy::Endpoint{
                                                "127.0.0.1", stand_in.port(), "", "", ""}}}) {
        auto done =
            asio::co_spawn(io, open_boxed(endpoint, {}, "127.0.0.1", port), asio::use_future);
        tcp::socket accepted(io);
        server.async_accept(accepted, [](boost::system::error_code) {});
        io.restart();
        io.run();
        const auto transport = done.get();
        EXPECT_EQ(transport->remote, "127.0.0.1:" + port);
        EXPECT_TRUE(accepted.is_open());
    }
    EXPECT_EQ(stand_in.request(200ms), "");
}

}  // namespace
}  // namespace courier::test
