/*
 * Tests the status endpoint, its client and the server that feeds it, over real loopback sockets.
 * A connection starts with the endpoint's challenge; the client answers with an HMAC of "client:"
 * plus that challenge and a challenge of its own, and the endpoint replies with an HMAC of
 * "endpoint:" plus the client's. JSON requests and answers follow, one line each way. Raw sockets
 * play one side or the other, so both are held to the wire format and not just to each other. The
 * later tests run the server around a fake agent: setting the status event makes a thread put one
 * record on the status queue. Since this happens across threads, tests wait for counts, queue
 * entries or log lines, with a limit, before they go on.
 */
#include "service/status_server.h"

#include "service/status_endpoint_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <openssl/hmac.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config_fixtures.h"
#include "service/agent_facade.h"
#include "service/config.h"
#include "service/json_text.h"
#include "service/logging_config.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using courier::AgentFacade;
using courier::Config;
using courier::StatusAuthError;
using courier::StatusConnectionError;
using courier::StatusManager;
using courier::StatusProtocolError;
using courier::StatusRecord;
using courier::StatusServer;
using courier::test::TempConfig;
namespace logging = courier::logging;

constexpr const char* KEY = "test-key";

// Times short enough for a failure case to end within a few seconds. The plain number is the cap
// on unproved connections, which tests that open many sockets have to stay under unless they set
// max_unproved themselves.
courier::StatusLimits short_limits() { return {2000ms, 3000ms, 256, 20ms, 80ms, 300ms}; }

// ---- Test-side implementation of the key proof, written independently ----

std::string hmac_hex(std::string_view key, std::string_view text) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // SHA-256 gives 32 bytes, so len becomes 32 and the result is 64 lowercase hex digits, the
    // form that the endpoint demands of a response.
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
    std::string hex;
    // Two digits and the terminating zero that snprintf writes for each byte.
    char buf[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", mac[i]);
        hex += buf;
    }
    return hex;
}

// 'c' is a hex digit, so 64 of them pass as a well-formed challenge. Being fixed, it lets a test
// work out the endpoint's expected answer beforehand.
const std::string CLIENT_NONCE(64, 'c');

// A plain POSIX socket that reads and writes lines, with a receive time limit so that
// a test fails instead of hanging.
class LineSocket {
  public:
    explicit LineSocket(int fd) : fd_(fd) {
        timeval tv{5, 0};
        // After 5 s without data recv fails, which read_line() turns into nullopt and
        // closed_by_peer() into false. A nullopt alone therefore doesn't tell a closed connection
        // from a silent one; tests that care ask closed_by_peer() as well.
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // Moving hands over the descriptor along with bytes already received. The source is left with
    // -1 so that its destructor doesn't close a descriptor that now belongs to the new object.
    // This is what lets a vector of sockets grow.
    LineSocket(LineSocket&& other) noexcept : fd_(other.fd_), buf_(std::move(other.buf_)) {
        other.fd_ = -1;
    }
    ~LineSocket() {
        if (fd_ >= 0) ::close(fd_);
    }

    // A failed connect is recorded as a test failure but still yields an object, whose later reads
    // then report nullopt. The kernel completes the connection from the listen backlog, so success
    // here doesn't mean that the peer has accepted it.
    static LineSocket connect_to(std::uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        return LineSocket(fd);
    }

    bool send_raw(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL makes a write to a closed connection return an error; without it
            // SIGPIPE would end the whole test process. send may also take just part of the bytes,
            // hence the loop.
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    bool send_line(std::string_view text) { return send_raw(std::string(text) + "\n"); }
    // Ends the sending side; the connection stays open for reading.
    void end_sending() { ::shutdown(fd_, SHUT_WR); }
    // Closes with a reset instead of an orderly end.
    void reset() {
        // Lingering switched on with a time of 0 makes close() drop unsent data and send a reset,
        // so the peer sees an error and not an end of stream.
        linger hard{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd_);
        // Keeps the destructor from closing the same number again, which by then could belong to
        // another socket of the process.
        fd_ = -1;
    }
    // True when something (a line, the end of the stream) arrived within `limit`.
    bool readable_within(std::chrono::milliseconds limit) {
        // Bytes that an earlier recv brought in are no longer visible to poll, so the buffer has
        // to be asked first.
        if (!buf_.empty()) return true;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
    }

    // nullopt on end of stream, error or time-out.
    std::optional<std::string> read_line() {
        for (;;) {
            auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                // Takes the "\n" out too and keeps what follows it, so two answers that arrive in
                // one recv come out of two calls.
                buf_.erase(0, nl + 1);
                return line;
            }
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            // An unfinished line at the end of the stream is not returned: without its "\n" it
            // counts as no answer.
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // True when the peer closed (or reset) the connection; false on a time-out or
    // when data arrives.
    bool closed_by_peer() {
        // Reads past buf_, straight from the socket, and uses up a byte if one comes. Call it when
        // the expected lines have been read; otherwise pending data makes it return false although
        // the peer has closed.
        char c;
        ssize_t n = ::recv(fd_, &c, 1, 0);
        if (n == 0) return true;
        // A peer that closes while it still has unread input causes a reset instead of an orderly
        // end, so both count as closed. The time-out gives another errno and falls through to
        // false.
        return n < 0 && (errno == ECONNRESET || errno == EPIPE);
    }

    // The client's half of the key proof with the given key; returns the endpoint's
    // answer line (nullopt when the endpoint closed).
    std::optional<std::string> prove(std::string_view key, std::string* challenge_out = nullptr) {
        auto greeting = read_line();
        if (!greeting) return std::nullopt;
        // A greeting that is not JSON or lacks the member throws here and fails the test through
        // the exception.
        const std::string challenge = nlohmann::json::parse(*greeting).at("challenge");
        if (challenge_out) *challenge_out = challenge;
        // The result of sending is not checked, because an endpoint that has closed shows up as
        // nullopt from the read that follows. The "client:" prefix ties the proof to this side;
        // the endpoint proves itself with "endpoint:".
        send_line(R"({"response": ")" + hmac_hex(key, "client:" + challenge) +
                  R"(", "challenge": ")" + CLIENT_NONCE + R"("})");
        return read_line();
    }

    // The ASSERTs leave just this function, so after a failed handshake the calling test still
    // runs on and its later checks fail too.
    void handshake() {
        auto answer = prove(KEY);
        ASSERT_TRUE(answer);
        ASSERT_EQ(*answer,
                  R"({"response": ")" + hmac_hex(KEY, "endpoint:" + CLIENT_NONCE) + R"("})");
    }

    std::string ask(std::string_view request) {
        EXPECT_TRUE(send_line(request));
        // The marker makes a closed connection readable in the message of a failed comparison. It
        // is not JSON, so a caller that parses the answer gets an exception.
        return read_line().value_or("<closed>");
    }

  private:
    int fd_;
    std::string buf_;
};

// A listening POSIX socket on a free loopback port.
class Listener {
  public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // From here on clients can connect even if accept() has not been called yet; up to the
        // backlog they wait in the kernel. Tests use this to start a client before the accepting
        // thread runs.
        EXPECT_EQ(::listen(fd_, 8), 0);
        socklen_t len = sizeof addr;
        // The bind asked for port 0, so the kernel chose a free one, and its number is known only
        // from the bound socket.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { close(); }
    // May be called more than once: the descriptor is set to -1 after the first close, and the
    // destructor calls this again.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::uint16_t port() const { return port_; }
    LineSocket accept() { return LineSocket(::accept(fd_, nullptr, nullptr)); }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port that nothing listens on (bound once, then released).
std::uint16_t closed_port() {
    // The port number is copied out before the Listener goes out of scope and closes its socket,
    // so a connect to that port is refused.
    Listener l;
    return l.port();
}

// An endpoint served on a thread of the test.
class Endpoint {
  public:
    explicit Endpoint(std::string key = KEY) : Endpoint(short_limits(), std::move(key)) {}
    explicit Endpoint(courier::StatusLimits limits, std::string key = KEY)
        : manager_("127.0.0.1", 0, std::move(key), limits) {
        // Listening before the thread starts means that bound_port() is already settled when the
        // constructor returns, so a test can connect at once.
        manager_.listen();
        thread_ = std::thread([this] { manager_.serve(); });
    }
    ~Endpoint() {
        // shutdown() makes serve() return; joining first would wait forever. The join also has to
        // come before manager_ is destroyed, since the thread works on it.
        manager_.shutdown();
        thread_.join();
    }
    StatusManager& manager() { return manager_; }
    std::uint16_t port() const { return manager_.bound_port(); }
    // The client gets the port number and no reference to this object, so it can outlive the
    // endpoint, which the test of broken connections relies on.
    StatusManager client(std::string key = KEY) const {
        return StatusManager("127.0.0.1", port(), std::move(key), short_limits());
    }

  private:
    StatusManager manager_;
    std::thread thread_;
};

// Records every log line for the test's life.
class LogCapture {
  public:
    LogCapture() {
        // The handler keeps `this`, so the capture must stay where it is until its destructor has
        // removed the handler. Lines may come from the threads of the server under test, hence the
        // lock.
        id_ = logging::add_handler([this](const logging::Record&, const std::string& line) {
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(line);
            }
            cv_.notify_all();
        });
    }
    ~LogCapture() { logging::remove_handler(id_); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool contains(std::string_view part) const {
        // Searches a copy made by lines(), so the lock is not held during the search and loggers
        // are not blocked by it.
        for (const auto& line : lines())
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
    // Waits for a line that contains `part`; the limit only keeps a broken build from
    // hanging.
    bool wait_for(std::string_view part, std::chrono::milliseconds limit = 10s) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] {
            // Reads lines_ directly because the lock is already held here; going through lines()
            // would lock the same non-recursive mutex twice. Lines logged before the call count as
            // well, since the condition is checked before waiting.
            for (const auto& line : lines_)
                if (line.find(part) != std::string::npos) return true;
            return false;
        });
    }

  private:
    int id_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// ---------------------------------------------------------------------------
// Key proof

TEST(StatusKeyProof, RightKeyIsServedAndTheEndpointProvesItsKey) {
    Endpoint endpoint;
    auto socket = LineSocket::connect_to(endpoint.port());
    std::string challenge;
    auto answer = socket.prove(KEY, &challenge);
    ASSERT_TRUE(answer);
    // 64 hex digits, that is 32 bytes of challenge, and the next check rules out capitals.
    EXPECT_EQ(challenge.size(), 64u);
    EXPECT_EQ(challenge.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(*answer, R"({"response": ")" + hmac_hex(KEY, "endpoint:" + CLIENT_NONCE) + R"("})");
    EXPECT_EQ(socket.ask(R"({"op": "set", "object": "get_event"})"), R"({"ok": true})");
    // Looks at the manager's own event, so the "ok" is known to stand for a real effect and not
    // just for a well-formed answer.
    EXPECT_TRUE(endpoint.manager().status_event().is_set());

    auto client = endpoint.client();
    EXPECT_TRUE(client.connect());
}

TEST(StatusKeyProof, ChallengesDifferPerConnection) {
    Endpoint endpoint;
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        auto socket = LineSocket::connect_to(endpoint.port());
        // A missing greeting goes in as an empty string. Three failures would collapse into a
        // single entry, so the count below catches missing challenges as well as repeated ones.
        seen.insert(socket.read_line().value_or(""));
    }
    EXPECT_EQ(seen.size(), 3u);
}

TEST(StatusKeyProof, WrongKeyIsClosedWithNothingServedAndNothingLogged) {
    TempConfig conf("[DEFAULT]\ndebug = true\n");
    logging::reset();
    // Logging goes to a real file with debug switched on, so that even the lowest level would
    // leave a trace of a rejected key.
    logging::configure(conf.config(), "agent");
    const auto log_path = conf.config().get_log_path("agent");
    {
        Endpoint endpoint;
        // Raw: the endpoint closes without answering, and a request sent anyway is not
        // served.
        auto socket = LineSocket::connect_to(endpoint.port());
        EXPECT_FALSE(socket.prove("not-the-key"));
        // The result is ignored on purpose: the endpoint may already have closed, and what counts
        // is that the event stays unset.
        socket.send_line(R"({"op": "set", "object": "get_event"})");
        EXPECT_TRUE(socket.closed_by_peer());
        EXPECT_FALSE(endpoint.manager().status_event().is_set());

        // Through the client: a distinct failure, not "unreachable".
        auto client = endpoint.client("not-the-key");
        EXPECT_THROW(client.connect(), StatusAuthError);
        // get_event() makes a connection with its own key proof, so it must report the same
        // failure as connect().
        EXPECT_THROW(client.get_event(), StatusAuthError);

        // A response of the right length but another case is no right key either.
        auto upper = LineSocket::connect_to(endpoint.port());
        auto greeting = upper.read_line();
        ASSERT_TRUE(greeting);
        std::string challenge = nlohmann::json::parse(*greeting).at("challenge");
        std::string proof = hmac_hex(KEY, "client:" + challenge);
        // The digits 0 to 9 stay as they are and a to f change, so "0a9f" becomes "0A9F". The
        // proof is right in value and length, and is refused for its letters alone.
        for (auto& c : proof) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        upper.send_line(R"({"response": ")" + proof + R"(", "challenge": ")" + CLIENT_NONCE +
                        R"("})");
        EXPECT_FALSE(upper.read_line());
    }
    logging::reset();
    // Read after the inner scope has ended: the endpoint's thread is joined by then, so no line
    // can arrive after the check.
    EXPECT_EQ(courier::test::read_file(log_path), "");
}

TEST(StatusKeyProof, ReplayedResponseFailsOnANewConnection) {
    Endpoint endpoint;
    std::string captured;
    {
        auto first = LineSocket::connect_to(endpoint.port());
        auto greeting = first.read_line();
        ASSERT_TRUE(greeting);
        std::string challenge = nlohmann::json::parse(*greeting).at("challenge");
        // Kept exactly as sent, so that the second connection gets the same bytes that the first
        // one was accepted with.
        captured = R"({"response": ")" + hmac_hex(KEY, "client:" + challenge) +
                   R"(", "challenge": ")" + CLIENT_NONCE + R"("})";
        first.send_line(captured);
        EXPECT_TRUE(first.read_line());
    }
    auto second = LineSocket::connect_to(endpoint.port());
    // The second connection has its own challenge, and the captured response is an HMAC over the
    // first one. That difference is the whole reason for the refusal.
    ASSERT_TRUE(second.read_line());
    second.send_line(captured);
    EXPECT_FALSE(second.read_line());
    // Tells a real close from a read that merely ran out of time, which read_line() reports in the
    // same way.
    EXPECT_TRUE(second.closed_by_peer());
}

TEST(StatusKeyProof, MalformedProofMessagesClose) {
    Endpoint endpoint;
    const std::vector<std::string> replies = {
        "not json",
        R"(["response"])",
        R"({"challenge": "00"})",
        // Right response, but a challenge that is not 64 lowercase hex digits.
        "",
    };
    for (const auto& reply : replies) {
        auto socket = LineSocket::connect_to(endpoint.port());
        auto greeting = socket.read_line();
        ASSERT_TRUE(greeting);
        std::string text = reply;
        // This reply can't stand in the table, because a right response depends on the challenge
        // of the current connection. With the response correct, the bad client challenge "ABC" is
        // the sole reason left to close.
        if (text.empty()) {
            std::string challenge = nlohmann::json::parse(*greeting).at("challenge");
            text = R"({"response": ")" + hmac_hex(KEY, "client:" + challenge) +
                   R"(", "challenge": "ABC"})";
        }
        socket.send_line(text);
        EXPECT_FALSE(socket.read_line()) << text;
    }
}

// A fake endpoint in the test: how the client treats what answers on the port.
class FakeEndpointTest : public ::testing::Test {
  protected:
    // Runs `behave` on the first accepted connection; returns what the client did.
    template <typename Behave>
    void run(Behave behave, const std::function<void(StatusManager&)>& client_side,
             std::string key = KEY) {
        // The peer thread uses this function's arguments by reference, so it is joined before
        // returning. The socket lives inside the thread: when `behave` returns, the connection
        // closes. client_side has to connect, since accept() waits without a limit and the join
        // would wait with it.
        std::thread peer([&] {
            auto socket = listener_.accept();
            behave(socket);
        });
        // listener_ is already listening, so it doesn't matter whether the client connects before
        // or after the thread reaches accept().
        StatusManager client("127.0.0.1", listener_.port(), std::move(key), short_limits());
        client_side(client);
        peer.join();
    }
    Listener listener_;
};

TEST_F(FakeEndpointTest, WrongEndpointResponseMakesTheClientClose) {
    // Each fake answers the client's challenge wrongly: another key, the client's own
    // proof reflected back, the server prefix on its own challenge.
    const std::vector<std::function<std::string(const std::string&, const std::string&)>> fakes = {
        [](const std::string&, const std::string& nc) {
            return hmac_hex("other-key", "endpoint:" + nc);
        },
        [](const std::string&, const std::string& nc) { return hmac_hex(KEY, "client:" + nc); },
        [](const std::string& ns, const std::string&) { return hmac_hex(KEY, "endpoint:" + ns); },
    };
    // The listener is shared by the rounds; each run() accepts the next connection on it.
    for (const auto& fake : fakes) {
        bool client_closed = false;
        bool client_proof_right = false;
        run(
            [&](LineSocket& socket) {
                const std::string ns(64, 'a');
                socket.send_line(R"({"challenge": ")" + ns + R"("})");
                auto line = socket.read_line();
                // Inside a lambda ASSERT ends the lambda alone. The two flags then stay false and
                // the checks after run() fail as well.
                ASSERT_TRUE(line);
                auto message = nlohmann::json::parse(*line);
                // Shows that the client did its own half correctly, so the StatusAuthError must
                // come from the fake's answer.
                client_proof_right = message.at("response") == hmac_hex(KEY, "client:" + ns);
                const std::string nc = message.at("challenge");
                socket.send_line(R"({"response": ")" + fake(ns, nc) + R"("})");
                // A client that accepted the fake would send its ping next, and arriving data
                // makes this false. True therefore means that it closed without asking for
                // anything.
                client_closed = socket.closed_by_peer();
            },
            [](StatusManager& client) { EXPECT_THROW(client.connect(), StatusAuthError); });
        EXPECT_TRUE(client_proof_right);
        EXPECT_TRUE(client_closed);
    }
}

// The worked example of docs/status-endpoint.md, from the client's side.
TEST_F(FakeEndpointTest, ClientFollowsTheDocumentedExample) {
    // A fixed challenge makes the client's response a constant that can be compared with the
    // literal below. The client's own challenge is new each time, so for that just the form is
    // checked.
    const std::string ns = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    std::string client_response;
    std::string nc;
    std::string ping;
    run(
        [&](LineSocket& socket) {
            socket.send_line(R"({"challenge": ")" + ns + R"("})");
            auto message = nlohmann::json::parse(socket.read_line().value_or("null"));
            client_response = message.value("response", "");
            nc = message.value("challenge", "");
            socket.send_line(R"({"response": ")" + hmac_hex("example-key", "endpoint:" + nc) +
                             R"("})");
            // connect() does not stop at the key proof: it sends a ping and needs the answer
            // before it returns true.
            ping = socket.read_line().value_or("");
            socket.send_line(R"({"ok": true})");
        },
        [](StatusManager& client) { EXPECT_TRUE(client.connect()); }, "example-key");
    EXPECT_EQ(client_response, "aedaec2b3a1e9a9a696e51c9b3f8ff76675d27e7607addaf081ee5422ca296f9");
    EXPECT_EQ(nc.size(), 64u);
    EXPECT_EQ(nc.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(ping, R"({"op": "ping"})");
    // Checks the endpoint's half of the example with a fixed client challenge. No endpoint takes
    // part here; this ties the test's own hmac_hex() to the documented value.
    EXPECT_EQ(hmac_hex("example-key",
                       "endpoint:f0e1d2c3b4a5968778695a4b3c2d1e0ff0e1d2c3b4a5968778695a4b3c2d1e0f"),
              "cfc1bfea2f6f8d2962400a8c30527b47a060b2c3aa98fc35989fab9bccbffca3");
}

// An answer nested deeper than 256 levels is an answer that is not JSON.
TEST_F(FakeEndpointTest, AnswerNestedTooDeeplyIsAProtocolError) {
    run(
        [&](LineSocket& socket) {
            const std::string ns(64, 'b');
            socket.send_line(R"({"challenge": ")" + ns + R"("})");
            auto message = nlohmann::json::parse(socket.read_line().value_or("null"));
            const std::string nc = message.value("challenge", "");
            socket.send_line(R"({"response": ")" + hmac_hex(KEY, "endpoint:" + nc) + R"("})");
            // Takes in the client's ping, so that the nested text arrives as the answer to it and
            // not during the key proof.
            socket.read_line();
            // The outer object is one level and the arrays add 256, which makes 257, one beyond
            // the limit.
            socket.send_line(R"({"ok": true, "x": )" + courier::test::nested_arrays(256) + "}");
            // Holds the connection open until the client leaves. The result then rests on the
            // answer itself and not on an early close by the fake.
            socket.closed_by_peer();
        },
        [](StatusManager& client) { EXPECT_THROW(client.connect(), StatusProtocolError); });
}

TEST_F(FakeEndpointTest, ForeignProgramOnThePortIsAProtocolError) {
    // The line ends properly but is not JSON, so the failure is one of protocol: neither a wrong
    // key nor an unreachable endpoint.
    run([](LineSocket& socket) { socket.send_line("SSH-2.0-something"); },
        [](StatusManager& client) { EXPECT_THROW(client.connect(), StatusProtocolError); });
}

TEST_F(FakeEndpointTest, SilentProgramOnThePortIsAProtocolError) {
    std::promise<void> done;
    // Waiting for the promise keeps the accepted socket open until the client has given up by its
    // own time limit. Returning at once would close it, and that is the unreachable case of the
    // next test.
    run([&](LineSocket&) { done.get_future().wait(); },
        [&](StatusManager& client) {
            EXPECT_THROW(client.connect(), StatusProtocolError);
            done.set_value();
        });
}

TEST_F(FakeEndpointTest, ConnectionClosedAtOnceIsUnreachable) {
    // The peer accepts and closes without a greeting. The client treats this like a refused
    // connection: connect() returns false and does not throw.
    run([](LineSocket&) {}, [](StatusManager& client) { EXPECT_FALSE(client.connect()); });
}

TEST(StatusClient, RefusedPortIsUnreachable) {
    StatusManager client("127.0.0.1", closed_port(), KEY, short_limits());
    EXPECT_FALSE(client.connect());
    // The same failure shows in two ways: connect() answers a question and returns false, while
    // get_event() has no handle to give and throws.
    EXPECT_THROW(client.get_event(), StatusConnectionError);
}

// ---------------------------------------------------------------------------
// Requests

TEST(StatusOps, RequestsAndAnswers) {
    Endpoint endpoint;
    auto socket = LineSocket::connect_to(endpoint.port());
    socket.handshake();
    // In order, on one connection: errors leave it open.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"op": "ping"})", R"({"ok": true})"},
        {R"({"op": "nope"})", ""},
        {R"([1, 2])", ""},
        {R"({"op": "set"})", ""},
        {R"({"op": "set", "object": "no_such_name"})", ""},
        {R"({"op": "put", "object": "get_event", "item": {}})", ""},
        {R"({"op": "set", "object": "get_status"})", ""},
        {R"({"op": "put", "object": "get_status", "item": [1]})", ""},
        {R"({"op": "get", "object": "get_status"})", ""},
        {R"({"op": "get", "object": "get_status", "timeout": -1})", ""},
        {R"({"op": "wait", "object": "get_event", "timeout": "soon"})", ""},
        {R"({"op": "is_set", "object": "get_event"})", R"({"ok": true, "result": false})"},
        {R"({"op": "wait", "object": "get_event", "timeout": 0})",
         R"({"ok": true, "result": false})"},
        {R"({"op": "set", "object": "get_event"})", R"({"ok": true})"},
        {R"({"op": "is_set", "object": "get_event"})", R"({"ok": true, "result": true})"},
        {R"({"op": "wait", "object": "get_event"})", R"({"ok": true, "result": true})"},
        {R"({"op": "wait", "object": "get_event", "timeout": 0.5})",
         R"({"ok": true, "result": true})"},
        {R"({"op": "clear", "object": "get_event"})", R"({"ok": true})"},
        {R"({"op": "is_set", "object": "get_event"})", R"({"ok": true, "result": false})"},
        {R"({"op": "get", "object": "get_status", "timeout": 0})",
         R"({"ok": true, "empty": true})"},
        {R"({"op": "qsize", "object": "get_status"})", R"({"ok": true, "result": 0})"},
        {R"({"object":"get_status","item":{"z":1,"a":"\u00e9","m":[null,true,1.5]},"op":"put"})",
         R"({"ok": true})"},
        {R"({"op": "put", "object": "get_status", "item": {"n": 2}})", R"({"ok": true})"},
        {R"({"op": "qsize", "object": "get_status"})", R"({"ok": true, "result": 2})"},
        {R"({"op": "get", "object": "get_status", "timeout": 1})",
         R"({"ok": true, "item": {"z": 1, "a": "\u00e9", "m": [null, true, 1.5]}})"},
        {R"({"op": "get", "object": "get_status", "timeout": 1})",
         R"({"ok": true, "item": {"n": 2}})"},
        {R"({"op": "qsize", "object": "get_monitor_status_queue"})",
         R"({"ok": true, "result": 0})"},
        {R"({"op": "ping"})", R"({"ok": true})"},
    };
    for (const auto& [request, expected] : cases) {
        const std::string answer = socket.ask(request);
        // Entries without an expected answer are error cases. Just "ok" being false and "error"
        // being a string are checked, so the wording of messages can change without breaking the
        // test.
        if (expected.empty()) {
            auto parsed = nlohmann::json::parse(answer);
            EXPECT_EQ(parsed.at("ok"), false) << request << " -> " << answer;
            EXPECT_TRUE(parsed.at("error").is_string()) << answer;
        } else {
            EXPECT_EQ(answer, expected) << request;
        }
    }
    // The objects behind the names are the server's own.
    endpoint.manager().monitor_status_queue().put({{"k", 1}});
    EXPECT_EQ(socket.ask(R"({"op": "qsize", "object": "get_monitor_status_queue"})"),
              R"({"ok": true, "result": 1})");
}

TEST(StatusOps, LineLengthLimit) {
    Endpoint endpoint;
    // 65,535 bytes and the "\n" fit; one byte more closes the connection.
    auto padded = [](std::size_t total) {
        std::string text = R"({"op": "ping")";
        // Builds a valid ping of exactly `total` bytes. The opening text has 13 bytes and the
        // brace one, so 65,535 needs 65,521 spaces. `total` must be at least 14, or the unsigned
        // subtraction wraps.
        text.append(total - text.size() - 1, ' ');
        text.push_back('}');
        return text;
    };
    auto fits = LineSocket::connect_to(endpoint.port());
    fits.handshake();
    EXPECT_EQ(fits.ask(padded(StatusManager::MAX_LINE - 1)), R"({"ok": true})");

    auto too_long = LineSocket::connect_to(endpoint.port());
    too_long.handshake();
    too_long.send_line(padded(StatusManager::MAX_LINE));
    EXPECT_FALSE(too_long.read_line());

    // No newline at all: closed once the limit is passed.
    auto endless = LineSocket::connect_to(endpoint.port());
    endless.handshake();
    // The endpoint must give up without having seen a line end; waiting for one would let a client
    // make it store input without bound.
    endless.send_raw(std::string(StatusManager::MAX_LINE + 10, ' '));
    EXPECT_FALSE(endless.read_line());
}

TEST(StatusOps, UnparsableLineCloses) {
    Endpoint endpoint;
    auto socket = LineSocket::connect_to(endpoint.port());
    socket.handshake();
    // The closing brace is missing. Unlike an unknown "op", which gets an error answer and leaves
    // the connection open, text that can't be parsed ends it.
    socket.send_line(R"({"op": "ping")");
    EXPECT_FALSE(socket.read_line());
}

// A record nested deeper than 256 levels (the request line counted) is a line that is
// not JSON; one at the limit goes into the queue and comes out whole. The request and
// the record are two of the levels.
TEST(StatusOps, NestingDeeperThanTheLimitIsNotJson) {
    Endpoint endpoint;
    const auto put = [](std::size_t levels) {
        return R"({"op": "put", "object": "get_status", "item": {"v": )" +
               courier::test::nested_arrays(levels) + "}}";
    };
    auto socket = LineSocket::connect_to(endpoint.port());
    socket.handshake();
    // 254 arrays plus the record and the request make 256 levels, exactly the limit.
    EXPECT_EQ(socket.ask(put(254)), R"({"ok": true})");
    EXPECT_EQ(socket.ask(R"({"op": "get", "object": "get_status", "timeout": 1})"),
              R"({"ok": true, "item": {"v": )" + courier::test::nested_arrays(254) + "}}");

    // 255 arrays give 257 levels, one too many. 20,000 of them still fit the line length, so that
    // case too is refused for its depth and not for its size. A new connection is needed each time
    // because the endpoint closes it.
    for (std::size_t levels : {255, 20000}) {
        SCOPED_TRACE(levels);
        auto deep = LineSocket::connect_to(endpoint.port());
        deep.handshake();
        deep.send_line(put(levels));
        EXPECT_FALSE(deep.read_line());
    }
    // The first connection is still served while the others were closed, and the refused lines put
    // nothing on the queue.
    EXPECT_EQ(socket.ask(R"({"op": "qsize", "object": "get_status"})"),
              R"({"ok": true, "result": 0})");
}

// ---------------------------------------------------------------------------
// Records that could not be taken again are refused when put

// A record {"t": TEXT} whose answer line {"ok": true, "item": {"t": TEXT}} is `size`
// bytes long, its "\n" included.
std::string text_for_answer_of(std::size_t size) {
    // The text around the value is 31 bytes and the "\n" makes 32, so an answer of 65,536 bytes
    // leaves room for 65,504 letters. The spaces count: this has to match the spacing that the
    // endpoint writes.
    const std::size_t frame = std::string(R"({"ok": true, "item": {"t": ""}})").size() + 1;
    return std::string(size - frame, 'x');
}

// What counts is the length of the later answer, not that of the request. A record accepted by put
// but too long to send back would sit in the queue with no client able to take it.
TEST(StatusQueueLimit, PutRefusesWhatATakeCouldNotAnswer) {
    struct Case {
        const char* name;
        StatusRecord record;
        bool accepted;
    };
    auto accents = [](int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text += "\xc3\xa9";
        return text;
    };
    const std::vector<Case> cases = {
        {"answer of exactly the longest line", {{"t", text_for_answer_of(StatusManager::MAX_LINE)}},
         true},
        {"one byte longer", {{"t", text_for_answer_of(StatusManager::MAX_LINE + 1)}}, false},
        // 20,000 "é" are 40,000 bytes of UTF-8 but 120,000 bytes of \u00e9 escapes.
        {"short UTF-8 that escapes long", {{"t", accents(20000)}}, false},
        {"UTF-8 that fits escaped", {{"t", accents(5000)}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In the process: the agent's own threads put directly.
        courier::StatusQueue queue;
        if (c.accepted) {
            EXPECT_NO_THROW(queue.put(c.record));
        } else {
            EXPECT_THROW(queue.put(c.record), courier::StatusRecordTooLong);
        }
        EXPECT_EQ(queue.qsize(), c.accepted ? 1u : 0u);

        // Over the endpoint, where the request itself fits a line: a client that sends
        // raw UTF-8 gets an error and the connection stays usable; whatever was
        // accepted comes out whole.
        const std::string put = R"({"op":"put","object":"get_monitor_status_queue","item":)" +
                                c.record.dump() + "}";
        // The two plain-letter cases stop here. The put request has 64 bytes around the text, so
        // 65,504 letters make more than one line can hold. They are tested on the queue alone.
        if (!courier::status_protocol::fits_line(put)) continue;
        Endpoint endpoint;
        auto socket = LineSocket::connect_to(endpoint.port());
        socket.handshake();
        auto answer = nlohmann::json::parse(socket.ask(put));
        EXPECT_EQ(answer.at("ok"), c.accepted) << answer.dump();
        EXPECT_EQ(endpoint.manager().monitor_status_queue().qsize(), c.accepted ? 1u : 0u);
        // With a timeout of 0 a refused record shows at once as "empty", with no waiting.
        const std::string taken =
            socket.ask(R"({"op": "get", "object": "get_monitor_status_queue", "timeout": 0})");
        if (c.accepted)
            EXPECT_EQ(nlohmann::json::parse(taken).at("item"), c.record);
        else
            EXPECT_EQ(taken, R"({"ok": true, "empty": true})");
    }
}

// ---------------------------------------------------------------------------
// Connections that have not proved the key

std::size_t thread_count() {
    std::size_t n = 0;
    // Linux keeps one entry per thread of the process in this directory.
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

TEST(StatusUnproved, IdleConnectionsCostNoThreads) {
    Endpoint endpoint;
    auto client = endpoint.client();
    ASSERT_TRUE(client.connect());
    // Counted after one client has been served, so that a thread started for that is part of the
    // baseline and not blamed on the idle connections.
    const std::size_t before = thread_count();
    std::vector<LineSocket> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(LineSocket::connect_to(endpoint.port()));
        ASSERT_TRUE(idle.back().read_line());  // accepted: the challenge came
    }
    EXPECT_EQ(endpoint.manager().counts().unproved, 100u);
    // Fewer is fine: a thread that served the first client may have ended in the meantime. More
    // would mean that idle connections cost threads.
    EXPECT_LE(thread_count(), before);
    // And they hold up no one.
    EXPECT_TRUE(client.connect());
}

TEST(StatusUnproved, OldestIsDroppedBeyondTheCapAndTheNewestIsServed) {
    courier::StatusLimits limits = short_limits();
    // With a cap of 3 the three idle sockets fill it, and the next arrival is the one that forces
    // a drop.
    limits.max_unproved = 3;
    Endpoint endpoint(limits);
    StatusManager& manager = endpoint.manager();

    std::vector<LineSocket> idle;
    std::vector<std::string> challenges;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(LineSocket::connect_to(manager.bound_port()));
        auto greeting = idle.back().read_line();
        ASSERT_TRUE(greeting);
        challenges.push_back(nlohmann::json::parse(*greeting).at("challenge"));
    }
    // A fourth (a key holder) pushes out the first, and only the first.
    StatusManager client("127.0.0.1", manager.bound_port(), KEY, short_limits());
    // The handle keeps its connection open to the end of the test. That is why one proved
    // connection is counted here and two at the end.
    auto event = client.get_event();
    EXPECT_TRUE(idle[0].closed_by_peer());
    auto counts = manager.counts();
    // Four arrived: one was dropped, one proved its key and two are still unproved.
    EXPECT_EQ(counts.dropped, 1u);
    EXPECT_EQ(counts.unproved, 2u);
    EXPECT_EQ(counts.proved, 1u);
    event.set();
    EXPECT_TRUE(manager.status_event().is_set());
    // The others can still prove the key; a proved connection is never dropped for room.
    idle[1].send_line(R"({"response": ")" + hmac_hex(KEY, "client:" + challenges[1]) +
                      R"(", "challenge": ")" + CLIENT_NONCE + R"("})");
    ASSERT_TRUE(idle[1].read_line());  // the endpoint's own proof
    // Together with the remaining idle one this makes six unproved connections against a cap of 3,
    // so drops must happen. idle[1] is older than these newcomers and survives because it has
    // proved its key.
    for (int i = 0; i < 5; ++i) {
        idle.push_back(LineSocket::connect_to(manager.bound_port()));
        ASSERT_TRUE(idle.back().read_line());
    }
    EXPECT_EQ(idle[1].ask(R"({"op": "ping"})"), R"({"ok": true})");
    EXPECT_EQ(manager.counts().proved, 2u);
}

TEST(StatusUnproved, SilentConnectionIsClosedAfterTheProofTime) {
    courier::StatusLimits limits = short_limits();
    // Well under the 5 s after which the test's own socket gives up, so a close seen below can
    // only be the endpoint's.
    limits.handshake = 200ms;
    Endpoint endpoint(limits);
    StatusManager& manager = endpoint.manager();
    auto silent = LineSocket::connect_to(manager.bound_port());
    ASSERT_TRUE(silent.read_line());
    // The socket's own receive limit (5 s) is far above the proof time.
    EXPECT_TRUE(silent.closed_by_peer());
    // The client may notice the close before the endpoint has updated its counts, so the count is
    // waited for and not read once.
    EXPECT_TRUE(manager.wait_for_counts(
        [](const courier::StatusEndpointCounts& c) { return c.unproved == 0; }, 10s));
}

// ---------------------------------------------------------------------------
// Remote handles

TEST(StatusRemote, HandlesReachTheServersObjects) {
    Endpoint endpoint;
    auto client = endpoint.client();
    auto event = client.get_event();
    auto queue = client.get_status();
    EXPECT_FALSE(event.is_set());
    event.set();
    EXPECT_TRUE(endpoint.manager().status_event().is_set());
    // A wait of 0 ms asks without blocking; it returns true because the event is already set.
    EXPECT_TRUE(event.wait(0ms));
    event.clear();
    EXPECT_FALSE(endpoint.manager().status_event().is_set());
    EXPECT_FALSE(event.wait(50ms));

    EXPECT_EQ(queue.get(0ms), std::nullopt);
    // "b" stands before "a" on purpose: the comparison below fails if any step sorts the members.
    StatusRecord record = StatusRecord::parse(R"({"b": 1, "a": {"y": "t", "x": null}})");
    queue.put(record);
    EXPECT_EQ(queue.qsize(), 1);
    EXPECT_EQ(endpoint.manager().status_queue().qsize(), 1u);
    auto got = queue.get(1000ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(courier::json::dump(*got), R"({"b": 1, "a": {"y": "t", "x": null}})");

    // A record the endpoint would refuse for its length is refused before sending,
    // and the handle stays usable.
    StatusRecord huge = {{"text", std::string(StatusManager::MAX_LINE, 'x')}};
    EXPECT_THROW(queue.put(huge), StatusProtocolError);
    EXPECT_EQ(queue.qsize(), 0);
}

TEST(StatusRemote, OneClientBlockedInAWaitDoesNotHoldUpAnother) {
    Endpoint endpoint;
    auto client = endpoint.client();
    auto waiter = client.get_monitor_status_event();
    // This thread is held up in the endpoint while the test goes on using the same client object.
    // The handles have connections of their own, so a blocked one doesn't stand in the way of the
    // rest.
    auto waited = std::async(std::launch::async, [&] { return waiter.wait(); });
    // The endpoint holds the wait before anything else is asked.
    ASSERT_TRUE(endpoint.manager().wait_for_counts(
        [](const courier::StatusEndpointCounts& c) { return c.waiting == 1; }, 10s));

    auto queue = client.get_status();
    auto event = client.get_event();
    event.set();
    queue.put({{"n", 1}});
    ASSERT_TRUE(queue.get(1000ms));
    EXPECT_TRUE(client.connect());
    // A different event was set above, so this wait has to be still open. It shows that the
    // requests were served during the wait and not after it.
    EXPECT_EQ(waited.wait_for(0ms), std::future_status::timeout);

    // Uses a second handle to the same event, because the first one's connection is busy with the
    // wait that this is to end.
    client.get_monitor_status_event().set();
    EXPECT_TRUE(waited.get());
}

TEST(StatusRemote, BrokenConnectionRaisesConnectionError) {
    // Held by pointer so that the endpoint can be destroyed in the middle of the test while its
    // handles live on.
    auto endpoint = std::make_unique<Endpoint>();
    auto client = endpoint->client();
    auto event = client.get_event();
    auto waiter = client.get_monitor_status_event();
    auto waited = std::async(std::launch::async, [&] { return waiter.wait(); });
    // Proves that this handle worked before the endpoint went, so the later exceptions are due to
    // the loss.
    event.set();
    endpoint.reset();
    EXPECT_THROW(waited.get(), StatusConnectionError);
    EXPECT_THROW(event.set(), StatusConnectionError);
    // And stays broken.
    EXPECT_THROW(event.is_set(), StatusConnectionError);
}

TEST(StatusRemote, ClientThatLeavesDuringAWaitFreesItsThread) {
    // Bytes sent ahead of the answer (the start of the next request, a whole one, a
    // blank line) must not make the endpoint hand a record to a client that left.
    for (const char* ahead : {"", R"({"op": "is_set", "obj)", "{\"op\": \"ping\"}\n", "\n"}) {
        SCOPED_TRACE(ahead);
        Endpoint endpoint;
        {
            auto socket = LineSocket::connect_to(endpoint.port());
            socket.handshake();
            socket.send_line(R"({"op": "get", "object": "get_status", "timeout": 30})");
            ASSERT_TRUE(endpoint.manager().wait_for_counts(
                [](const courier::StatusEndpointCounts& c) { return c.waiting == 1; }, 10s));
            // The socket closes at the end of this scope, right after these bytes, while the
            // endpoint still holds the take for up to 30 s.
            socket.send_raw(ahead);
        }
        // A client that left looks like one that only ended its sending side, so the
        // take goes on; the record it takes for a client that is gone comes back.
        endpoint.manager().status_queue().put({{"n", 1}});
        {
            auto client = endpoint.client();
            // The abandoned take may get the record first and then has to put it back. The 3 s
            // leave time for that detour.
            auto got = client.get_status().get(3000ms);
            ASSERT_TRUE(got);
            EXPECT_EQ((*got)["n"], 1);
        }
        // Both the abandoned connection and the one of the short-lived client must be gone. A
        // thread stuck in the 30 s take would keep `waiting` at 1 and run into the limit.
        EXPECT_TRUE(endpoint.manager().wait_for_counts(
            [](const courier::StatusEndpointCounts& c) { return c.waiting == 0 && c.proved == 0; },
            10s));
        // The record was delivered once; putting it back must not have left a second copy.
        EXPECT_EQ(endpoint.manager().status_queue().qsize(), 0u);
    }
}

TEST(StatusRemote, ClientThatEndsItsSendingGetsItsAnswersThenTheEnd) {
    const std::string take = R"({"op": "get", "object": "get_status", "timeout": 30})";
    const std::string ping = R"({"op": "ping"})";
    const std::string record = R"({"ok": true, "item": {"n": 1}})";
    const std::function<void(StatusManager&)> put = [](StatusManager& m) {
        m.status_queue().put({{"n", 1}});
    };
    // `meanwhile` makes a held wait end and is null where nothing has to happen from outside.
    // `answers` lists what must arrive, in order, before the endpoint closes.
    struct Case {
        const char* name;
        std::vector<std::string> requests;
        // Done once the endpoint holds the wait; none for requests that do not wait.
        std::function<void(StatusManager&)> meanwhile;
        std::vector<std::string> answers;
    };
    const std::vector<Case> cases = {
        {"a take that a record ends", {take}, put, {record}},
        {"a take that runs out",
         {R"({"op": "get", "object": "get_status", "timeout": 0.2})"},
         nullptr,
         {R"({"ok": true, "empty": true})"}},
        {"a wait that the event ends",
         {R"({"op": "wait", "object": "get_monitor_status_event"})"},
         [](StatusManager& m) { m.monitor_status_event().set(); },
         {R"({"ok": true, "result": true})"}},
        {"a ping", {ping}, nullptr, {R"({"ok": true})"}},
        {"a take and a ping sent together", {take, ping}, put, {record, R"({"ok": true})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Endpoint endpoint;
        auto socket = LineSocket::connect_to(endpoint.port());
        socket.handshake();
        std::string lines;
        for (const auto& request : c.requests) lines += request + "\n";
        // All requests go out in one piece and the sending side ends at once, so the endpoint sees
        // the end of input while requests are still unanswered. It must answer them all the same.
        socket.send_raw(lines);
        socket.end_sending();
        if (c.meanwhile) {
            // Makes sure that the request is already being held; otherwise the record or event
            // could be there first and no waiting would be tested.
            ASSERT_TRUE(endpoint.manager().wait_for_counts(
                [](const courier::StatusEndpointCounts& n) { return n.waiting == 1; }, 10s));
            c.meanwhile(endpoint.manager());
        }
        for (const auto& answer : c.answers) EXPECT_EQ(socket.read_line(), answer);
        // Then the endpoint closes, and the record it handed out stays handed out.
        EXPECT_TRUE(socket.closed_by_peer());
        EXPECT_EQ(endpoint.manager().status_queue().qsize(), 0u);
    }
}

TEST(StatusRemote, RecordTakenForAClientThatResetIsNotLost) {
    Endpoint endpoint;
    StatusManager& manager = endpoint.manager();
    {
        auto socket = LineSocket::connect_to(endpoint.port());
        socket.handshake();
        socket.send_line(R"({"op": "get", "object": "get_status", "timeout": 30})");
        ASSERT_TRUE(manager.wait_for_counts(
            [](const courier::StatusEndpointCounts& c) { return c.waiting == 1; }, 10s));
        // More than the endpoint reads ahead of an answer: it stops watching the
        // connection, so that it learns of the reset only when it writes the answer.
        socket.send_raw(std::string(2 * StatusManager::MAX_LINE + 4096, ' '));
        // Gives the endpoint time to read its fill and stop watching. If the reset came sooner, it
        // could be noticed during the wait, which is not the path meant here.
        std::this_thread::sleep_for(200ms);
        socket.reset();
    }
    // The held take gets the first record, and its answer can't be delivered. The record has to go
    // back to the front: appended at the end, the records would come out as 2, 1.
    manager.status_queue().put({{"n", 1}});
    manager.status_queue().put({{"n", 2}});
    // Both records come out, in their order.
    auto client = endpoint.client();
    auto queue = client.get_status();
    for (int n : {1, 2}) {
        auto got = queue.get(3000ms);
        ASSERT_TRUE(got) << n;
        EXPECT_EQ((*got)["n"], n);
    }
    EXPECT_EQ(manager.status_queue().qsize(), 0u);
}

// ---------------------------------------------------------------------------
// Out of descriptors

// An endpoint served by a child process whose descriptor limit leaves it exactly one
// descriptor for connections. The test process, with descriptors of its own, is the
// client.
class EndpointWithOneDescriptorLeft {
  public:
    EndpointWithOneDescriptorLeft() {
        // The child sends its port number through this pipe once its descriptor limit is in force,
        // so the parent can't connect too early.
        int report[2];
        if (::pipe(report) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            serve(report[1]);
            ::_exit(0);
        }
        ::close(report[1]);
        pollfd p{report[0], POLLIN, 0};
        // If the child ends without reporting, the pipe closes, poll still returns 1 and read
        // gives 0 bytes. port_ then stays 0, as it does after 10 s of silence, and the test checks
        // for that.
        if (::poll(&p, 1, 10000) == 1) {
            std::uint16_t port = 0;
            if (::read(report[0], &port, sizeof port) == sizeof port) port_ = port;
        }
        ::close(report[0]);
    }
    ~EndpointWithOneDescriptorLeft() {
        // Guards against a failed fork: kill() with -1 would signal every process that the user
        // may signal. The waitpid after it keeps the killed child from staying behind as a zombie.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::uint16_t port() const { return port_; }

  private:
    // In the child: nothing here may report through the test framework.
    static void serve(int report) {
        StatusManager manager("127.0.0.1", 0, KEY, short_limits());
        manager.listen();
        // The detached thread refers to the local manager. That holds because this function never
        // returns: it ends in the pause loop or in _exit.
        std::thread([&manager] { manager.serve(); }).detach();
        // One whole connection first, so that nothing the proof needs opens a file later.
        {
            StatusManager client("127.0.0.1", manager.bound_port(), KEY, short_limits());
            // A different exit status for each step tells which one of the preparations failed.
            if (!client.connect()) ::_exit(2);
        }
        // The connections of the trial run must have given back their descriptors before the
        // lowest free number is looked for; otherwise that number would be too high.
        if (!manager.wait_for_counts(
                [](const courier::StatusEndpointCounts& c) { return c.proved + c.unproved == 0; },
                10s))
            ::_exit(3);
        // Every number below the lowest free one is taken; the limit allows that one.
        int lowest = 0;
        while (::fcntl(lowest, F_GETFD) != -1) ++lowest;
        // The limit is one more than the highest number allowed. With 0 to 8 in use, `lowest` is 9
        // and the limit 10, so number 9 is the last to be had. Descriptors that are already open
        // above the limit keep working.
        const rlimit limit{static_cast<rlim_t>(lowest + 1), static_cast<rlim_t>(lowest + 1)};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(4);
        const std::uint16_t port = manager.bound_port();
        if (::write(report, &port, sizeof port) != sizeof port) ::_exit(5);
        // Keeps the process, and with it the serving thread, alive until the parent kills it.
        for (;;) ::pause();
    }

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

TEST(StatusOutOfDescriptors, AClientGivenTheLastDescriptorIsServedAndTheNextWaitsItsTurn) {
#if defined(__SANITIZE_ADDRESS__)
    // UndefinedBehaviorSanitizer's check of a dynamic type opens a pipe to see whether the
    // memory it reads is mapped; with no descriptor left it takes every such object for a
    // wrong one and ends the process. The normal and ThreadSanitizer builds run this test.
    GTEST_SKIP() << "UndefinedBehaviorSanitizer's own checks need free descriptors";
#endif
    EndpointWithOneDescriptorLeft endpoint;
    ASSERT_NE(endpoint.port(), 0);
    const std::string ping = R"({"op": "ping"})";
    // An optional, so that the socket can be destroyed in the middle of the test.
    auto first = std::make_optional(LineSocket::connect_to(endpoint.port()));
    first->handshake();
    EXPECT_EQ(first->ask(ping), R"({"ok": true})");

    // The next client waits while the first, proved, holds the descriptor ...
    auto second = LineSocket::connect_to(endpoint.port());
    // The connect succeeded because the kernel queued it, but no challenge comes: the endpoint has
    // no descriptor to accept with.
    EXPECT_FALSE(second.readable_within(300ms));
    EXPECT_EQ(first->ask(ping), R"({"ok": true})");
    // ... and gets it once the first leaves.
    first.reset();
    auto greeting = second.read_line();
    ASSERT_TRUE(greeting);
    const std::string challenge = nlohmann::json::parse(*greeting).at("challenge");

    // A newcomer does not push out a connection that has just got its challenge ...
    auto third = LineSocket::connect_to(endpoint.port());
    // At this point the third client is already queued for the same descriptor. The second can
    // still finish its proof, and once proved it can't be pushed out.
    second.send_line(R"({"response": ")" + hmac_hex(KEY, "client:" + challenge) +
                     R"(", "challenge": ")" + CLIENT_NONCE + R"("})");
    ASSERT_TRUE(second.read_line());  // the endpoint's own proof
    EXPECT_EQ(second.ask(ping), R"({"ok": true})");
    second.reset();
    // ... while one that stays silent gives way to the next.
    ASSERT_TRUE(third.read_line());
    auto fourth = LineSocket::connect_to(endpoint.port());
    // The third got its challenge but never answered, so the endpoint closes it to have a
    // descriptor for the fourth.
    EXPECT_TRUE(third.closed_by_peer());
    fourth.handshake();
    EXPECT_EQ(fourth.ask(ping), R"({"ok": true})");
}

// ---------------------------------------------------------------------------
// The agent's side

class FakeAgent : public AgentFacade {
  public:
    // Keeps a reference, so the config has to outlive the agent.
    explicit FakeAgent(const Config& config) : config_(config) {}

    const Config& get_config() const override { return config_; }
    std::string_view get_app_name() const override { return "agent"; }
    std::int64_t get_run_time() const override { return run_time; }
    std::int64_t get_connected_time() const override { return connected_time; }
    std::int64_t get_qty_connections() const override {
        // Each failing call uses up one failure, so setting it to 1 breaks the first record and
        // lets the next succeed. The counter is mutable because the getter is const.
        if (failures > 0) {
            --failures;
            throw std::runtime_error("counter unreadable");
        }
        return qty_connections;
    }
    std::int64_t get_qty_messages() const override { return 0; }
    std::int64_t get_qty_active_queries() const override { return 0; }
    std::int64_t get_qty_not_authorized() const override { return not_authorized; }
    courier::CounterList get_message_stats() const override { return {}; }
    std::int64_t get_current_sequence_id() const override { return 0; }
    courier::CounterList get_network_stats() const override {
        // The order of the list shows in the "network" part of the record, which one test compares
        // as text.
        return {{"bytes_sent", bytes_sent}, {"bytes_recd", bytes_recd}};
    }
    std::string get_version(std::string_view) const override { return "1.0.0"; }
    std::optional<double> get_last_update_time() const override { return std::nullopt; }
    nlohmann::json get_restart_code() const override { return nullptr; }
    std::vector<courier::TaskDescription> get_tasks() const override { return {}; }
    std::int64_t get_queue_size() const override { return 0; }
    std::int64_t get_queue_count() const override { return 0; }

    // Atomic because tests change these values while the server's thread may be reading them to
    // build a record.
    std::atomic<std::int64_t> run_time{0};
    std::atomic<std::int64_t> connected_time{0};
    std::atomic<std::int64_t> qty_connections{0};
    std::atomic<std::int64_t> not_authorized{0};
    std::atomic<std::int64_t> bytes_sent{0};
    std::atomic<std::int64_t> bytes_recd{0};
    mutable std::atomic<int> failures{0};

  private:
    const Config& config_;
};

// Port 0 lets the system choose a free port. The sources go last because each opens a section of
// its own, which would swallow settings of [DEFAULT] that came after it.
std::string ini(std::int64_t port, std::string_view sources = "", std::string_view key = KEY) {
    return "[DEFAULT]\nstatus_port = " + std::to_string(port) +
           "\nstatus_key = " + std::string(key) + "\n" + std::string(sources);
}

const char* TWO_SOURCES = "[db1]\nid = 1\npassword = a\n[db2]\nid = 2\npassword = b\n";

// The members depend on each other in this order: the agent refers to the config and the server to
// the agent. They are built from top to bottom and destroyed in reverse, so moving one breaks
// that.
struct Agent {
    explicit Agent(std::string ini_text, StatusServer::Timing timing = {50ms, 300ms})
        : conf(ini_text), agent(conf.config()), server(agent, timing, short_limits()) {}

    std::uint16_t start() {
        server.start();
        // start() returns before the port is bound, so this polls for up to 5 s (500 times 10 ms).
        // It returns 0 if no port came, which callers that need one check for.
        for (int i = 0; i < 500 && server.bound_port() == 0; ++i) std::this_thread::sleep_for(10ms);
        return server.bound_port();
    }
    StatusManager client() {
        // Needs a bound port, so call start() first.
        return StatusManager("127.0.0.1", server.bound_port(), KEY, short_limits());
    }

    TempConfig conf;
    FakeAgent agent;
    StatusServer server;
};

TEST(StatusServerRecord, QtyReconnects) {
    // The first connection is no reconnection: three connections give 2, and none gives 0, not -1.
    const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {{0, 0}, {1, 0}, {3, 2}};
    Agent a(ini(0));
    for (const auto& [connections, reconnects] : cases) {
        a.agent.qty_connections = connections;
        EXPECT_EQ(a.server.build_status_record()["qty_reconnects"], reconnects) << connections;
    }
}

// Authorized means that fewer sources were refused than are configured. One refusal of two still
// counts as authorized, two of two does not, and with no sources the answer is false even without
// a refusal.
TEST(StatusServerRecord, Authorized) {
    struct Case {
        const char* sources;
        std::int64_t refused;
        bool authorized;
    };
    const std::vector<Case> cases = {
        {"", 0, false},
        {TWO_SOURCES, 1, true},
        {TWO_SOURCES, 2, false},
        {TWO_SOURCES, 0, true},
    };
    for (const auto& c : cases) {
        Agent a(ini(0, c.sources));
        a.agent.not_authorized = c.refused;
        EXPECT_EQ(a.server.build_status_record()["authorized"], c.authorized)
            << c.sources << " refused " << c.refused;
    }
}

TEST(StatusServerRecord, RecordThroughTheEndpointInFieldOrder) {
    Agent a(ini(0, TWO_SOURCES));
    a.agent.run_time = 3600;
    a.agent.qty_connections = 1;
    a.agent.bytes_sent = 123;
    a.agent.bytes_recd = 45;
    // The values are set before the server starts and the event is set after it, so the record is
    // sure to show them.
    ASSERT_NE(a.start(), 0);
    auto client = a.client();
    auto queue = client.get_status();
    client.get_event().set();
    auto record = queue.get(3000ms);
    ASSERT_TRUE(record);
    // Not connected: "connected_time" is 0.
    EXPECT_EQ(courier::json::dump(*record),
              R"({"connected_time": 0, "qty_reconnects": 0, "run_time": 3600, )"
              R"("network": {"bytes_sent": 123, "bytes_recd": 45}, "authorized": true})");

    a.agent.connected_time = 42;
    a.agent.qty_connections = 3;
    // The new values must be in place before the event is set, because the record is built on the
    // server's thread as soon as it reacts.
    client.get_event().set();
    record = queue.get(3000ms);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["connected_time"], 42);
    EXPECT_EQ((*record)["qty_reconnects"], 2);
}

TEST(StatusServerRecord, EventSetTwiceBeforeTheThreadWakesGivesOneRecord) {
    // The longer first time leaves room for both sets to happen before the thread reacts; with 50
    // ms it might come between them.
    Agent a(ini(0), {1000ms, 300ms});
    a.start();
    StatusManager& manager = *a.server.manager();
    manager.status_event().set();
    manager.status_event().set();
    EXPECT_TRUE(manager.status_queue().take(5000ms));
    // The second set fell on an event that was already set, so it adds no second record. The next
    // check shows that no request is left pending either.
    EXPECT_FALSE(manager.status_queue().take(500ms));
    EXPECT_FALSE(manager.status_event().is_set());
}

TEST(StatusServerRecord, UntakenRecordStaysForTheNextRequester) {
    Agent a(ini(0));
    a.start();
    StatusManager& manager = *a.server.manager();
    a.agent.run_time = 1;
    manager.status_event().set();
    // The first record must be built before run_time changes, or it could carry the 2. Its place
    // in the queue is the sign that it is ready.
    for (int i = 0; i < 300 && manager.status_queue().qsize() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    a.agent.run_time = 2;
    manager.status_event().set();
    auto first = manager.status_queue().take(3000ms);
    ASSERT_TRUE(first);
    // The older record comes first: a later request adds behind it and does not replace it.
    EXPECT_EQ((*first)["run_time"], 1);
}

TEST(StatusServerRecord, FailureBuildingARecordIsLoggedAndTheThreadGoesOn) {
    LogCapture log;
    Agent a(ini(0));
    // Makes the first call for the number of connections throw, in the middle of building a
    // record.
    a.agent.failures = 1;
    a.start();
    StatusManager& manager = *a.server.manager();
    manager.status_event().set();
    ASSERT_TRUE(log.wait_for("stat_srv    unable to build the status record"));
    // The failure is logged in place of a record: nothing was put.
    EXPECT_EQ(manager.status_queue().qsize(), 0u);
    // A second request on the same thread: it gets a record only if the exception did not end the
    // thread.
    manager.status_event().set();
    EXPECT_TRUE(manager.status_queue().take(3000ms));
}

TEST(StatusServerMonitor, MonitorRecordIsPassedOnInItsOrder) {
    Agent a(ini(0), {50ms, 5000ms});
    a.start();
    auto client = a.client();
    // Plays the monitor: it waits for the request event, clears it and puts its record.
    // get_monitor_status() sets that event and waits for the record, so both sides have to run at
    // once.
    auto monitor = std::async(std::launch::async, [&] {
        auto event = client.get_monitor_status_event();
        auto queue = client.get_monitor_status_queue();
        event.wait();
        event.clear();
        queue.put(StatusRecord::parse(
            R"({"run_time": 7, "update_check": {"updating": "agent", "restart_code": null,)"
            R"( "since_last_check": "never", "frequency": 3600}, "version": "1.2.3",)"
            R"( "log": {"path": "m.log", "size": 0, "lines": ""}, "pid": 99})"));
    });
    const StatusRecord record = a.server.get_monitor_status();
    // Rethrows anything that went wrong on the monitor's side, which would otherwise go unseen.
    monitor.get();
    EXPECT_EQ(courier::json::dump(record),
              R"({"run_time": 7, "update_check": {"updating": "agent", "restart_code": null, )"
              R"("since_last_check": "never", "frequency": 3600}, "version": "1.2.3", )"
              R"("log": {"path": "m.log", "size": 0, "lines": ""}, "pid": 99})");
}

TEST(StatusServerMonitor, LateRecordIsDroppedAndTheTimeoutRecordComes) {
    Agent a(ini(0));
    a.start();
    StatusManager& manager = *a.server.manager();
    // These stand for answers to an earlier request that came too late. Both must be thrown away
    // before the new request, or the caller would get old data as if it were current.
    manager.monitor_status_queue().put({{"late", true}});
    manager.monitor_status_queue().put({{"later", true}});
    const auto record = a.server.get_monitor_status();
    EXPECT_EQ(courier::json::dump(record), R"({"timeout": "monitor may not be running"})");
    EXPECT_EQ(manager.monitor_status_queue().qsize(), 0u);
    // No monitor ran to clear the event, so the request remains set for one that starts later.
    EXPECT_TRUE(manager.monitor_status_event().is_set());
}

TEST(StatusServerLifecycle, BindFailureIsLoggedAndTheRestGoesOn) {
    LogCapture log;
    Listener taken;
    // The port is held for the whole test, so the retries run out and the failure becomes final.
    Agent a(ini(taken.port()));
    a.server.start();
    for (int i = 0; i < 300 && !log.contains("unable to start server"); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(log.contains("WARNING  stat_srv    unable to start server"));
    EXPECT_EQ(a.server.bound_port(), 0);
    EXPECT_EQ(courier::json::dump(a.server.get_monitor_status()),
              R"({"timeout": "monitor may not be running"})");
    // The thread that builds records does not need the endpoint: in the process the event and the
    // queue work without a port.
    a.server.manager()->status_event().set();
    EXPECT_TRUE(a.server.manager()->status_queue().take(3000ms));
}

TEST(StatusServerLifecycle, PortInUseIsWaitedForAndTheWaitLogged) {
    // A restarted agent on Windows finds its port so until the connections accepted by
    // its previous run have closed.
    logging::reset();
    logging::set_root_level(logging::Level::Info);
    LogCapture log;
    auto taken = std::make_unique<Listener>();
    const std::uint16_t port = taken->port();
    Agent a(ini(port));
    a.server.start();
    // Waits until the first bind has failed before the port is freed; otherwise the server might
    // get it at once and no waiting would be tested.
    EXPECT_TRUE(log.wait_for(fmt::format("INFO     stat_srv    status port {} in use (", port)));
    taken.reset();
    for (int i = 0; i < 300 && a.server.bound_port() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(a.server.bound_port(), port);
    EXPECT_FALSE(log.contains("unable to start server"));
}

TEST(StatusServerLifecycle, ShutdownEndsTheWaitForThePort) {
    Listener taken;
    auto limits = short_limits();
    // At 60 s neither a retry nor the limit can end the wait within the 5 s checked below, so an
    // early return can only come from shutdown().
    limits.bind_retry_first = limits.bind_retry_longest = limits.bind_retry_limit = 60s;
    StatusManager manager("127.0.0.1", taken.port(), KEY, limits);
    std::atomic<bool> waiting{false};
    auto serving = std::async(std::launch::async, [&] {
        // listen() was not called before, so serve() does the binding itself. It calls this
        // function when it finds the port taken, which tells the test that the wait has begun.
        manager.serve([&](const std::string&, std::chrono::milliseconds) { waiting = true; });
    });
    for (int i = 0; i < 300 && !waiting; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(waiting);
    const auto began = std::chrono::steady_clock::now();
    manager.shutdown();
    ASSERT_EQ(serving.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_ANY_THROW(serving.get());  // the port's failure, not a bind
}

TEST(StatusServerLifecycle, LogLinesAndThreadNames) {
    logging::reset();
    logging::set_root_level(logging::Level::Debug);
    LogCapture log;
    {
        Agent a(ini(0));
        ASSERT_NE(a.start(), 0);
        a.server.manager()->status_event().set();
        EXPECT_TRUE(a.server.manager()->status_queue().take(3000ms));

        std::set<std::string> names;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            // If a thread ends during the walk its name reads as empty, which does no harm since
            // just two names are looked for. Linux cuts thread names to 15 characters; both of
            // these fit.
            std::getline(comm, name);
            names.insert(name);
        }
        EXPECT_TRUE(names.count("status_server"));
        EXPECT_TRUE(names.count("status_action"));

        const auto before = log.lines().size();
        a.server.stop();
        // Exactly one new line, so nothing else may log between the count and this check. The
        // record was taken above so that the work on the event is over by now.
        ASSERT_EQ(log.lines().size(), before + 1);
        EXPECT_NE(log.lines().back().find("DEBUG    stat_srv    stopping"), std::string::npos);
        // stop() leaves the endpoint serving.
        EXPECT_TRUE(a.client().connect());
    }
    logging::reset();
    for (const char* text :
         {"stat_srv    starting", "stat_srv    serving", "stat_srv    got status event"})
        EXPECT_TRUE(log.contains(text)) << text;
}

TEST(StatusServerLifecycle, ServesOnTheLoopbackOnly) {
    // The constructor takes any address and port; the refusal comes from listen().
    StatusManager anywhere("0.0.0.0", 0, KEY);
    EXPECT_THROW(anywhere.listen(), std::system_error);
    // Cut to 16 bits, 70000 would become 4464, a valid port, so the range has to be checked before
    // the number is narrowed.
    StatusManager out_of_range("127.0.0.1", 70000, KEY);
    EXPECT_THROW(out_of_range.listen(), std::system_error);
}

}  // namespace
