// Both programs from the outside: start, interrupt, exit status and the log.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "child_process.h"
#include "sample_install.h"

namespace courier::test {
namespace {

using namespace std::chrono_literals;

// Starts the agent and the monitor as child processes in a sample installation and checks how they
// start, stop and fail, using the exit status, standard error and the log file. Each test runs
// once per program. The usual path is to write config.ini, start the program, poll the log until
// it has started, send a signal and read the log after the process has ended. The log outlives a
// run, so tests that start a program repeatedly either delete it first or count its entries.
struct Program {
    const char* app;
    bool agent;
};

class LifecycleTest : public ::testing::TestWithParam<Program> {
protected:
    // The one place where the parameter decides which program runs; the tests use exe() and the
    // log name and stay the same for both.
    std::filesystem::path exe() {
        return GetParam().agent ? install_.agent_exe() : install_.monitor_exe();
    }
    ChildProcess::Options options() const {
        ChildProcess::Options o;
        o.set_env = install_.env();
        return o;
    }
    // Waits until the log holds `text`.
    bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = 20s) {
        // Polls every 50 ms, because the program creates the log at a moment the test cannot know.
        // The file is checked for existence before it is read. On a timeout the result is false,
        // and the caller asserts on it to show standard error.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::filesystem::exists(install_.log_path(GetParam().app)) &&
                install_.read_log(GetParam().app).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    SampleInstall install_;
};

// In order, each after the previous one.
void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
    // Each search begins behind the previous match, so one piece of text cannot serve two parts.
    // For "A B" and the parts B, A: B is found at 2, the search goes on from 3, and A counts as
    // missing.
    std::size_t pos = 0;
    for (const auto& p : parts) {
        auto found = text.find(p, pos);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << p << "\n" << text;
        pos = found + p.size();
    }
}

TEST_P(LifecycleTest, InterruptEndsInOrderWithStatusZero) {
    // Both signals must lead to the same shutdown, including the same "keyboard interrupt" line.
    for (int sig : {SIGINT, SIGTERM}) {
        // Two of the expected lines are DEBUG lines, which are written only in debug mode.
        install_.write_config("[DEFAULT]\ndebug = true\nupdate_wait = true\n");
        // Otherwise the second pass would find "starting" from the first one and send its signal
        // too early.
        std::filesystem::remove(install_.log_path(GetParam().app));
        ChildProcess child(exe().string(), {}, options());
        ASSERT_TRUE(wait_for_log("starting")) << child.stderr_text();
        // The first log line comes early in the start; the pause lets the program get further
        // before it is interrupted.
        std::this_thread::sleep_for(200ms);
        child.signal(sig);
        auto status = child.wait(10s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 0) << child.stderr_text();
        const std::string log = install_.read_log(GetParam().app);
        // Every task ended on its cancellation; none was dropped when the grace ran out.
        EXPECT_EQ(log.find("tasks not finished"), std::string::npos) << log;
        expect_in_order(log, {"INFO     application starting\r\n",
                              "DEBUG    application received keyboard interrupt\r\n",
                              "DEBUG    application closing\r\n",
                              "INFO     application shutdown\r\n"});
    }
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // Moves on by one character, so overlapping matches count too: "aa" occurs twice in "aaa".
    for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

TEST_P(LifecycleTest, InfoModeWritesNoDebugLinesAndAppends) {
    install_.write_config("[DEFAULT]\ndebug = false\n");
    // The log is kept between the runs on purpose. Run 2 waits for a second "application
    // starting", since the first is already there.
    for (std::size_t run = 1; run <= 2; ++run) {
        ChildProcess child(exe().string(), {}, options());
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline &&
               (!std::filesystem::exists(install_.log_path(GetParam().app)) ||
                count_of(install_.read_log(GetParam().app), "application starting") < run))
            std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(300ms);
        child.signal(SIGINT);
        ASSERT_EQ(child.wait(10s), std::optional<int>(0)) << child.stderr_text();
        // No console handler outside debug mode.
        EXPECT_TRUE(child.stderr_text().empty()) << child.stderr_text();
    }
    const std::string log = install_.read_log(GetParam().app);
    EXPECT_EQ(log.find("DEBUG"), std::string::npos) << log;
    // Two starts and two shutdowns after two runs show that the second run appended to the log and
    // did not replace it.
    EXPECT_EQ(count_of(log, "application starting"), 2u) << log;
    EXPECT_EQ(count_of(log, "application shutdown"), 2u) << log;
}

// The built-in status key is publicly known: the agent says so at start.
TEST_P(LifecycleTest, AgentWarnsWhenTheBuiltInStatusKeyIsInUse) {
    if (!GetParam().agent) GTEST_SKIP() << "the endpoint is the agent's";
    struct Case {
        const char* setting;
        // The warning depends on the value, not on whether it was set: leaving the key out and
        // writing the default explicitly both warn, a key of one's own does not.
        bool warns;
    } cases[] = {{"", true}, {"status_key = courier-local\n", true},
                 {"status_key = 6b1d0c3e9a7f4e21b58d\n", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        install_.write_config(std::string("[DEFAULT]\ndebug = false\nupdate_wait = true\n") +
                              c.setting);
        // A warning left by an earlier case would make the last one fail.
        std::filesystem::remove(install_.log_path("agent"));
        ChildProcess child(exe().string(), {}, options());
        ASSERT_TRUE(wait_for_log("starting")) << child.stderr_text();
        child.signal(SIGINT);
        ASSERT_EQ(child.wait(10s), std::optional<int>(0)) << child.stderr_text();
        // Read after the process has ended, so it does not matter how long after "starting" the
        // warning was written.
        const std::string log = install_.read_log("agent");
        const bool warned =
            log.find("WARNING  application status_key is the built-in default") != std::string::npos;
        EXPECT_EQ(warned, c.warns) << log;
    }
}

TEST_P(LifecycleTest, UnreadableConfigurationEndsBeforeAnyLog) {
    // The [server] section appears twice, which makes the file unreadable as a configuration.
    install_.write_config("[server]\nport = 1\n[server]\nport = 2\n");
    ChildProcess child(exe().string(), {}, options());
    auto status = child.wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_NE(child.stderr_text().find("server"), std::string::npos) << child.stderr_text();
    // The configuration is read before the log is opened, so standard error is the only place for
    // this message.
    EXPECT_FALSE(std::filesystem::exists(install_.log_path(GetParam().app)));
}

TEST_P(LifecycleTest, StartFailureEndsWithErrorOnStandardError) {
    install_.write_config("[DEFAULT]\ndebug = false\n[server]\nverify_peer = false\n");
    // The start needs the CA file even with verify_peer off, so removing it is enough to make the
    // start fail.
    std::filesystem::remove(install_.install_dir() / "ca-bundle.crt");
    ChildProcess child(exe().string(), {}, options());
    auto status = child.wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_NE(child.stderr_text().find("ca-bundle.crt"), std::string::npos) << child.stderr_text();
    // Unlike with an unreadable configuration, the log is already open when this failure occurs
    // and holds the first line.
    const std::string log = install_.read_log(GetParam().app);
    EXPECT_NE(log.find("application starting"), std::string::npos) << log;
}

// The program's name becomes the test's suffix, as in InterruptEndsInOrderWithStatusZero/agent.
INSTANTIATE_TEST_SUITE_P(Programs, LifecycleTest,
                         ::testing::Values(Program{"agent", true}, Program{"monitor", false}),
                         [](const auto& info) { return std::string(info.param.app); });

}  // namespace
}  // namespace courier::test
