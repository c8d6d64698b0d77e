// courierctl status against a real endpoint: output and exit statuses.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config_fixtures.h"
#include "process_util.h"
#include "service/agent_facade.h"
#include "service/status_server.h"

namespace {

using namespace std::chrono_literals;
using courier::StatusManager;
using courier::StatusServer;
using courier::test::ProcessResult;
using courier::test::TempConfig;

const std::string COURIERCTL = COURIER_BIN_DIR "/courierctl";

// Stands in for the running agent with fixed answers, so that the command's output can be compared
// as exact text. It keeps a reference to the configuration rather than a copy, so the
// configuration must outlive it.
class Agent : public courier::AgentFacade {
  public:
    explicit Agent(const courier::Config& config) : config_(config) {}
    const courier::Config& get_config() const override { return config_; }
    std::string_view get_app_name() const override { return "agent"; }
    std::int64_t get_run_time() const override { return 77; }
    std::int64_t get_connected_time() const override { return connected_time; }
    // Two connections come out as "qty_reconnects": 1 in the printed record, since the first
    // connection is not a reconnect.
    std::int64_t get_qty_connections() const override { return 2; }
    std::int64_t get_qty_messages() const override { return 0; }
    std::int64_t get_qty_active_queries() const override { return 0; }
    std::int64_t get_qty_not_authorized() const override { return 0; }
    courier::CounterList get_message_stats() const override { return {}; }
    std::int64_t get_current_sequence_id() const override { return 0; }
    courier::CounterList get_network_stats() const override {
        return {{"bytes_sent", 10}, {"bytes_recd", 20}};
    }
    std::string get_version(std::string_view) const override { return "1.0.0"; }
    std::optional<double> get_last_update_time() const override { return std::nullopt; }
    nlohmann::json get_restart_code() const override { return nullptr; }
    std::vector<courier::TaskDescription> get_tasks() const override { return {}; }
    std::int64_t get_queue_size() const override { return 0; }
    std::int64_t get_queue_count() const override { return 0; }

    // Atomic because a test changes it while the server is running, and the server may read it
    // from another thread.
    std::atomic<std::int64_t> connected_time{0};

  private:
    const courier::Config& config_;
};

std::string ini(std::int64_t port, std::string_view key = "cli-key") {
    return "[DEFAULT]\nstatus_port = " + std::to_string(port) +
           "\nstatus_key = " + std::string(key) + "\n[db1]\nid = 1\npassword = a\n";
}

// A port nothing listens on.
std::uint16_t free_port() {
    // bind() with sin_port left at zero makes the kernel pick an unused port, and getsockname()
    // reads it back. The socket is closed without a call to listen(), so the port has no listener
    // when it is returned.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

class StatusCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(COURIERCTL)) << COURIERCTL << " is not built";
        agent_ = std::make_unique<Agent>(agent_conf_.config());
        server_ = std::make_unique<StatusServer>(*agent_, StatusServer::Timing{0ms, 300ms});
        server_->start();
        // The port can still be zero after start(), so this polls for up to 500 x 10 ms = 5 s. The
        // tests need the real number because the agent's own configuration asks for port 0.
        for (int i = 0; i < 500 && server_->bound_port() == 0; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_NE(server_->bound_port(), 0);
    }

    // courierctl status with a config.ini naming `port` and `key`.
    ProcessResult status(std::int64_t port, std::string_view key,
                         std::vector<std::string> extra = {}) {
        // Has to stay alive until run_process() returns, because the child is given this file by
        // path.
        TempConfig client_conf(ini(port, key));
        std::vector<std::string> argv = {COURIERCTL, "status", "--file", client_conf.file()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return courier::test::run_process(argv, {}, 30s);
    }

    // Declaration order matters: members are destroyed in reverse, so the server goes first, then
    // the agent it was given, then the configuration the agent refers to.
    TempConfig agent_conf_{ini(0)};
    std::unique_ptr<Agent> agent_;
    std::unique_ptr<StatusServer> server_;
};

TEST_F(StatusCommandTest, PrintsTheRecordAndReadiness) {
    auto result = status(server_->bound_port(), "cli-key");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out,
              "{\"connected_time\": 0, \"qty_reconnects\": 1, \"run_time\": 77, \"network\": "
              "{\"bytes_sent\": 10, \"bytes_recd\": 20}, \"authorized\": true}\n");

    // connected_time is still 0 here, so --ready turns the same successful query into status 1;
    // with 30 below it gives 0.
    result = status(server_->bound_port(), "cli-key", {"--ready"});
    EXPECT_EQ(result.exit_code, 1) << result.err;

    agent_->connected_time = 30;
    result = status(server_->bound_port(), "cli-key", {"--ready", "--timeout", "10"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("\"connected_time\": 30"), std::string::npos) << result.out;
}

TEST_F(StatusCommandTest, FailuresHaveTheirOwnExitStatus) {
    struct Case {
        const char* what;
        std::int64_t port;
        const char* key;
        std::vector<std::string> extra;
        int exit_code;
    };
    StatusManager bare("127.0.0.1", 0, "cli-key");  // serves, but nobody answers requests
    // Called before the thread starts and the table is built, so that bare.bound_port() is already
    // the real port when the cases read it.
    bare.listen();
    std::thread serving([&] { bare.serve(); });
    // The two cases for status 2 point at a working server with the right key, so the arguments
    // alone can cause the failure.
    const std::vector<Case> cases = {
        {"unreachable", free_port(), "cli-key", {}, 3},
        {"wrong key", server_->bound_port(), "other-key", {}, 4},
        {"no record in time", bare.bound_port(), "cli-key", {"--timeout", "0.3"}, 5},
        {"usage", server_->bound_port(), "cli-key", {"--timeout", "soon"}, 2},
        {"unknown option", server_->bound_port(), "cli-key", {"--verbose"}, 2},
    };
    for (const auto& c : cases) {
        auto result = status(c.port, c.key, c.extra);
        // EXPECT rather than ASSERT: an early return would skip shutdown() and join(), and
        // destroying a joinable std::thread terminates the program.
        EXPECT_EQ(result.exit_code, c.exit_code) << c.what << ": " << result.err;
        EXPECT_EQ(result.out, "") << c.what;
        EXPECT_FALSE(result.err.empty()) << c.what;
    }
    // Makes serve() return; without it the join() below would keep waiting.
    bare.shutdown();
    serving.join();
}

TEST_F(StatusCommandTest, HelpNamesTheExitStatuses) {
    auto result = courier::test::run_process({COURIERCTL, "status", "--help"}, {}, 30s);
    EXPECT_EQ(result.exit_code, 0);
    // The spaces after the digits tie the match to the list of statuses instead of a digit
    // elsewhere in the text.
    for (const char* text : {"--timeout", "--ready", "--file", "3  ", "4  ", "5  "})
        EXPECT_NE(result.out.find(text), std::string::npos) << text;
}

}  // namespace
