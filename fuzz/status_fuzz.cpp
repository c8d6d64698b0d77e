// The local status endpoint fed by a peer that sends arbitrary bytes, in three roles
// chosen by the first byte of the input:
//   0: a client that sends the input from the start (the key proof itself);
//   1: a client that passes the key proof, then sends the input as request lines;
//   2: an endpoint that answers a StatusManager client: it passes the key proof when
//      the second byte is odd, then sends the rest of the input as answers.
// Every input gets a fresh endpoint, so a wait left pending cannot leak into the next.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz_util.h"
#include "service/status_server.h"

using namespace courier;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

const std::string KEY = "fuzz-status-key";

std::string proof(std::string_view prefix, std::string_view nonce) {
    const std::string text = std::string(prefix) + std::string(nonce);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), KEY.data(), static_cast<int>(KEY.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &n);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out.push_back(hex[mac[i] >> 4]);
        out.push_back(hex[mac[i] & 15]);
    }
    return out;
}

// A plain blocking socket with a time limit on each step, driven by run_for.
class Peer {
public:
    explicit Peer(asio::io_context& io) : io_(io), socket_(io) {}
    tcp::socket& socket() { return socket_; }

    template <typename Start>
    bool run(Start start, std::chrono::milliseconds limit) {
        bool done = false;
        error_code ec;
        start([&](error_code e) {
            done = true;
            ec = e;
        });
        io_.restart();
        io_.run_for(limit);
        if (!done) {
            error_code ignored;
            socket_.close(ignored);
            if (acceptor_) acceptor_->cancel(ignored);
            io_.restart();
            io_.run();
        }
        return done && !ec;
    }
    bool accept_from(tcp::acceptor& acceptor, std::chrono::milliseconds limit) {
        acceptor_ = &acceptor;
        const bool ok = run([&](auto done) { acceptor.async_accept(socket_, done); }, limit);
        acceptor_ = nullptr;
        return ok;
    }
    std::optional<std::string> read_line(std::chrono::milliseconds limit = 2s) {
        std::size_t n = 0;
        if (!run(
                [&](auto done) {
                    asio::async_read_until(socket_, asio::dynamic_buffer(buffer_), '\n',
                                           [&n, done](error_code e, std::size_t got) {
                                               n = got;
                                               done(e);
                                           });
                },
                limit)) {
            return std::nullopt;
        }
        std::string line = buffer_.substr(0, n - 1);
        buffer_.erase(0, n);
        return line;
    }
    bool write(std::string_view bytes, std::chrono::milliseconds limit = 2s) {
        return run(
            [&](auto done) {
                asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                  [done](error_code e, std::size_t) { done(e); });
            },
            limit);
    }
    // Half-closes, then reads whatever comes until the other side closes or the time
    // runs out.
    void drain(std::chrono::milliseconds limit) {
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            std::array<char, 4096> chunk;
            if (!run(
                    [&](auto done) {
                        socket_.async_read_some(asio::buffer(chunk),
                                                [done](error_code e, std::size_t) { done(e); });
                    },
                    left)) {
                break;
            }
        }
        socket_.close(ignored);
    }

private:
    asio::io_context& io_;
    tcp::socket socket_;
    tcp::acceptor* acceptor_ = nullptr;
    std::string buffer_;
};

std::string challenge_line(std::string_view name, std::string_view text) {
    return "{\"" + std::string(name) + "\": \"" + std::string(text) + "\"}\n";
}

void as_client(std::string_view bytes, bool prove) {
    StatusManager endpoint("127.0.0.1", 0, KEY, StatusLimits{1000ms, 1000ms});
    endpoint.listen();
    // Waits end at once unless the input clears the event or empties the queue first.
    endpoint.status_event().set();
    endpoint.status_queue().put({{"agent", "fuzz"}});
    std::thread serving([&] { endpoint.serve(); });
    {
        asio::io_context io;
        Peer peer(io);
        const tcp::endpoint where(asio::ip::make_address("127.0.0.1"), endpoint.bound_port());
        if (peer.run([&](auto done) { peer.socket().async_connect(where, done); }, 2s)) {
            bool ready = true;
            if (prove) {
                ready = false;
                if (auto line = peer.read_line()) {
                    const auto challenge = nlohmann::json::parse(*line, nullptr, false);
                    const std::string nonce = challenge.value("challenge", "");
                    const std::string mine(64, 'a');
                    peer.write("{\"response\": \"" + proof("client:", nonce) +
                               "\", \"challenge\": \"" + mine + "\"}\n");
                    if (auto answer = peer.read_line()) {
                        const auto reply = nlohmann::json::parse(*answer, nullptr, false);
                        // The endpoint must prove the key in return.
                        if (reply.value("response", "") != proof("endpoint:", mine))
                            __builtin_trap();
                        ready = true;
                    }
                }
            }
            if (ready) peer.write(bytes);
            peer.drain(300ms);
        }
    }
    endpoint.shutdown();
    serving.join();
}

void as_endpoint(std::string_view bytes, bool prove) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    StatusManager client("127.0.0.1", acceptor.local_endpoint().port(), KEY,
                         StatusLimits{300ms, 300ms});
    std::atomic<bool> finished{false};
    std::thread asking([&] {
        try {
            if (client.connect()) {
                auto queue = client.get_status();
                (void)queue.qsize();
                (void)queue.get(10ms);
                auto event = client.get_event();
                (void)event.is_set();
                (void)event.wait(10ms);
            }
        } catch (const StatusError&) {
        }
        finished = true;
    });
    // One connection for each step above that gets that far.
    while (!finished.load()) {
        Peer peer(io);
        if (!peer.accept_from(acceptor, 20ms)) continue;
        if (prove) {
            const std::string nonce(64, 'b');
            peer.write(challenge_line("challenge", nonce));
            auto line = peer.read_line(1s);
            if (!line) continue;
            const auto response = nlohmann::json::parse(*line);
            if (response.at("response") != proof("client:", nonce)) __builtin_trap();
            peer.write(challenge_line(
                "response", proof("endpoint:", response.at("challenge").get<std::string>())));
        }
        peer.write(bytes);
        peer.drain(500ms);
    }
    asking.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    fuzz::quiet_debug_logging();
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    switch (data[0] % 3) {
        case 0:
            as_client(bytes, false);
            break;
        case 1:
            as_client(bytes, true);
            break;
        default:
            as_endpoint(bytes, (data[1] & 1) != 0);
            break;
    }
    return 0;
}
