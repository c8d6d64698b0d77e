#include "service/install_tracker.h"

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using courier::InstallTracker;
using courier::test::TempDir;

// The end of an install is seen only in the log's last line, as the setup closes it.
TEST(InstallTracker, TheLogShowsTheEndOnlyInItsLastLine) {
    const struct {
        const char* what;
        const char* text;  // nullptr: no file
        bool ended;
    } cases[] = {
        {"no log yet", nullptr, false},
        {"an empty log", "", false},
        {"a log being written", "2027-01-02 10:00:00.000   Setup version: 6.4.1\r\n", false},
        {"closed", "x\r\n2027-01-02 10:00:01.000   Log closed.\r\n", true},
        {"closed, no line end", "x\r\n2027-01-02 10:00:01.000   Log closed.", true},
        {"the words in an earlier line", "Log closed.\r\nSetup version: 6.4.1\r\n", false},
        {"the words within a line", "a line saying Log closed. and more\r\n", false},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir.path() / "monitor_install_1.0.1.log";
        std::filesystem::remove(path);
        if (c.text) courier::test::write_file(path, c.text);
        EXPECT_EQ(InstallTracker::log_shows_end(path.string()), c.ended);
    }
    // Only the tail of a long log is read, and the end is still found.
    const auto path = dir.path() / "long.log";
    courier::test::write_file(path, std::string(100000, 'x') + "\r\n   Log closed.\r\n");
    EXPECT_TRUE(InstallTracker::log_shows_end(path.string()));
}

TEST(InstallTracker, HoldsUntilTheLogEndsOrTheLimitPasses) {
    TempDir dir;
    const std::string log = (dir.path() / "agent_install_1.0.1.log").string();
    const auto t0 = InstallTracker::Clock::now();
    InstallTracker tracker;
    std::optional<InstallTracker::Ended> ended;
    EXPECT_FALSE(tracker.hold("agent", 600s, &ended, t0));
    EXPECT_FALSE(ended);

    tracker.started("agent", log, t0);
    // Another application's install holds nothing back.
    EXPECT_FALSE(tracker.hold("monitor", 600s, &ended, t0 + 1s));
    auto hold = tracker.hold("agent", 600s, &ended, t0 + 42s);
    ASSERT_TRUE(hold);
    EXPECT_EQ(hold->log_path, log);
    EXPECT_EQ(hold->running, 42s);
    EXPECT_FALSE(ended);

    courier::test::write_file(log, "Setup version: 6.4.1\r\nLog closed.\r\n");
    EXPECT_FALSE(tracker.hold("agent", 600s, &ended, t0 + 50s));
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->timed_out);
    // Forgotten once it has ended.
    ended.reset();
    std::filesystem::remove(log);
    EXPECT_FALSE(tracker.hold("agent", 600s, &ended, t0 + 51s));
    EXPECT_FALSE(ended);

    // A log that never ends holds until the limit.
    tracker.started("agent", log, t0);
    EXPECT_TRUE(tracker.hold("agent", 600s, &ended, t0 + 599s));
    EXPECT_FALSE(tracker.hold("agent", 600s, &ended, t0 + 600s));
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->timed_out);
    EXPECT_FALSE(tracker.hold("agent", 600s, &ended, t0 + 601s));
}

}  // namespace
