// The agent's status endpoint under a flood of local connections that never prove the
// key, with the agent's descriptor limit lowered far below the flood: the agent's
// threads stay bounded, the endpoint keeps serving, and a key holder gets its record
// during and after the flood.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "sample_install.h"
#include "service/status_manager.h"
#include "test_util.h"

namespace courier::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* KEY = "flood-key";
// The agent's descriptor limit in this test, and the size of the flood.
constexpr int AGENT_DESCRIPTORS = 64;
constexpr int FLOOD = 600;


std::size_t thread_count(pid_t pid) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        ++n;
    return n;
}

// An idle connection: connects and never sends a byte. -1 when the connection could
// not be made within a few seconds.
int idle_connection(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Flood {
    explicit Flood(std::uint16_t port) {
        for (int i = 0; i < FLOOD; ++i) {
            int fd = idle_connection(port);
            if (fd >= 0) fds.push_back(fd);
        }
    }
    ~Flood() {
        for (int fd : fds) ::close(fd);
    }
    std::vector<int> fds;
};

// The key holder's reading of the agent's status, as the monitor does it.
std::optional<StatusRecord> read_status(std::uint16_t port) {
    StatusManager client("127.0.0.1", port, KEY);
    auto queue = client.get_status();
    client.get_event().set();
    return queue.get(10s);
}

TEST(StatusFlood, KeyHolderIsServedDuringAndAfterAFloodAtALowDescriptorLimit) {
    SampleInstall install;
    const std::uint16_t status_port = free_port();
    // The agent server's port is closed: the agent keeps retrying its link, as it
    // would while the vendor's server is unreachable.
    install.write_config("[DEFAULT]\ndebug = false\nretry_timeout = 1\nupdate_wait = true\n"
                         "status_port = " + std::to_string(status_port) +
                         "\nstatus_key = " + KEY + "\n[server]\nhost = 127.0.0.1\nport = " +
                         std::to_string(free_port()) + "\n");
    ChildProcess::Options options;
    options.set_env = install.env();
    // The shell lowers the limit and becomes the agent (same process id).
    ChildProcess agent("/bin/sh",
                       {"-c", "ulimit -n " + std::to_string(AGENT_DESCRIPTORS) + " && exec \"$0\"",
                        install.agent_exe().string()},
                       options);

    // The endpoint serves (the first record comes a second after the start).
    std::optional<StatusRecord> before;
    for (int attempt = 0; attempt < 100 && !before; ++attempt) {
        try {
            before = read_status(status_port);
        } catch (const StatusError&) {
            std::this_thread::sleep_for(100ms);
        }
    }
    ASSERT_TRUE(before) << agent.stderr_text();
    EXPECT_EQ((*before)["connected_time"], 0);
    const std::size_t threads_before = thread_count(agent.pid());

    {
        Flood flood(status_port);
        ASSERT_GT(flood.fds.size(), static_cast<std::size_t>(4 * AGENT_DESCRIPTORS));

        // During the flood: the key holder's connection waits behind hundreds of idle
        // ones, more than the agent has descriptors for.
        auto during = read_status(status_port);
        ASSERT_TRUE(during) << agent.stderr_text();
        EXPECT_TRUE(during->contains("run_time"));
        // No thread per connection: a few at most for the agent's own work.
        EXPECT_LE(thread_count(agent.pid()), threads_before + 2);
        // The descriptor shortage was met by dropping unproved connections, not by
        // giving up the endpoint.
        EXPECT_NE(agent.stderr_text().find("dropping the oldest unproved connections"),
                  std::string::npos)
            << agent.stderr_text();
        // A second key holder while the flood still holds what it has.
        EXPECT_TRUE(read_status(status_port));
    }

    // After the flood.
    auto after = read_status(status_port);
    ASSERT_TRUE(after) << agent.stderr_text();
    EXPECT_LE(thread_count(agent.pid()), threads_before + 2);

    agent.signal(SIGINT);
    auto status = agent.wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << agent.stderr_text();
    const std::string log = install.read_log("agent");
    EXPECT_EQ(log.find("unable to start server"), std::string::npos) << log;
}

}  // namespace
}  // namespace courier::test
