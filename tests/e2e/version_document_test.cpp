// Both programs against a local HTTPS version host that publishes a document nested
// far too deeply: each check fails as for a document that is not JSON, and the
// program goes on checking and ends normally.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "child_process.h"
#include "https_test_server.h"
#include "sample_install.h"
#include "test_util.h"

namespace courier::test {
namespace {

using namespace std::chrono_literals;


struct Program {
    const char* app;
    bool agent;
};

class DeepVersionDocument : public ::testing::TestWithParam<Program> {};

TEST_P(DeepVersionDocument, EachCheckFailsAndTheProgramGoesOn) {
    SampleInstall install;
    HttpsTestServer host(install.certs().server_cert, install.certs().server_key);
    // 120,000 levels in the restart code: a 240 KB body, well under the document limit.
    const std::string deep = nested_arrays(120000);
    host.set_reply(
        "/api/agent/version",
        {200, R"({"agent": {"version": "1.0.0", "restart_code": )" + deep +
                  R"(}, "monitor": {"version": "1.0.0", "restart_code": )" + deep + "}}"});
    install.write_config(
        "[DEFAULT]\nupdate_wait = false\nupdate_interval = 1\n"
        "version_url = " +
        host.url("/api/agent/version") + "\nstatus_port = " + std::to_string(free_port()) +
        "\nstatus_key = deep-document-test-key\n"
        "[server]\nhost = 127.0.0.1\nport = " +
        std::to_string(free_port()) + "\n");

    ChildProcess::Options options;
    options.set_env = install.env();
    const auto exe = GetParam().agent ? install.agent_exe() : install.monitor_exe();
    ChildProcess child(exe.string(), {}, options);

    // The first check comes 2 s after the start, the next ones 1 s after each end.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (host.count("/api/agent/version") < 3 && child.running() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_GE(host.count("/api/agent/version"), 3) << child.stderr_text();
    // Served the third time does not mean read: give the last check time to end.
    std::this_thread::sleep_for(500ms);
    child.signal(SIGINT);
    const auto status = child.wait(20s);
    ASSERT_TRUE(status.has_value()) << child.stderr_text();
    EXPECT_EQ(*status, 0) << child.stderr_text();

    const std::string log = install.read_log(GetParam().app);
    EXPECT_NE(log.find("unhandled failure in task update_check"), std::string::npos) << log;
    EXPECT_NE(log.find("nested deeper than 256 levels"), std::string::npos) << log;
    EXPECT_EQ(log.find("New restart_code"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Programs, DeepVersionDocument,
                         ::testing::Values(Program{"agent", true}, Program{"monitor", false}),
                         [](const auto& info) { return std::string(info.param.app); });

}  // namespace
}  // namespace courier::test
