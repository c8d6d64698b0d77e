// The service host's decisions: console events, and the reports while a stopped
// service closes.
#include "platform/service_stop.h"

#include <gtest/gtest.h>

#include <chrono>

namespace courier::platform {
namespace {

using namespace std::chrono_literals;

TEST(ServiceStopTest, NoConsoleHandlerUnderTheServiceManager) {
    // A service that handles console events ends whenever any user logs off.
    EXPECT_FALSE(console_handler_wanted(HostMode::ServiceManager));
    EXPECT_TRUE(console_handler_wanted(HostMode::Console));
}

TEST(ServiceStopTest, ConsoleEventsOfAConsoleRun) {
    struct Case {
        ConsoleEvent event;
        ConsoleAction action;
    };
    const Case cases[] = {
        {ConsoleEvent::CtrlC, ConsoleAction::Interrupt},
        {ConsoleEvent::CtrlBreak, ConsoleAction::Interrupt},
        {ConsoleEvent::Close, ConsoleAction::Interrupt},
        {ConsoleEvent::Shutdown, ConsoleAction::Interrupt},
        // Some user logs off, not necessarily the one whose console runs the program.
        {ConsoleEvent::Logoff, ConsoleAction::Ignore},
    };
    for (const auto& c : cases)
        EXPECT_EQ(console_event_action(c.event), c.action) << static_cast<int>(c.event);
}

TEST(ServiceStopTest, CheckPointAdvancesUntilTheLimit) {
    const StopSchedule schedule;  // the product's limit
    EXPECT_EQ(schedule.limit(), 20s);
    struct Case {
        std::chrono::milliseconds elapsed;
        std::uint32_t check_point;
        bool limit_reached;
    };
    const Case cases[] = {
        {0ms, 1, false},      {999ms, 1, false},  {1s, 2, false},
        {5500ms, 6, false},   {19999ms, 20, false}, {20s, 21, true},
        {10min, 601, true},
    };
    std::uint32_t previous = 0;
    for (const auto& c : cases) {
        const auto step = schedule.at(c.elapsed);
        EXPECT_EQ(step.check_point, c.check_point) << c.elapsed.count();
        EXPECT_EQ(step.limit_reached, c.limit_reached) << c.elapsed.count();
        EXPECT_GE(step.check_point, previous);
        previous = step.check_point;
        // The service manager is told to expect the next report within the hint.
        EXPECT_GE(step.wait_hint_ms, 1000u);
        EXPECT_LE(step.wait_hint_ms, 2000u);
    }
}

TEST(ServiceStopTest, ShorterLimitAndOddInputs) {
    const StopSchedule three(3s);
    EXPECT_FALSE(three.at(2999ms).limit_reached);
    EXPECT_TRUE(three.at(3s).limit_reached);
    // A clock read before the stop control counts as the stop control itself.
    EXPECT_EQ(three.at(-5s).check_point, 1u);
    EXPECT_FALSE(three.at(-5s).limit_reached);
    // No limit at all: the first report already ends the process.
    EXPECT_TRUE(StopSchedule(-1s).at(0ms).limit_reached);
}

TEST(ServiceStopTest, StoppedIsReportedOnceAcceptingNoControl) {
    using State = ServiceStatusTracker::State;
    const StopSchedule schedule;
    ServiceStatusTracker tracker;
    auto running = tracker.running();
    ASSERT_TRUE(running);
    EXPECT_EQ(running->state, State::Running);
    EXPECT_TRUE(running->accepts_stop);

    EXPECT_TRUE(tracker.stop_requested());
    EXPECT_FALSE(tracker.stop_requested());  // a SHUTDOWN after the STOP starts nothing new
    EXPECT_FALSE(tracker.running());         // no way back to RUNNING
    auto pending = tracker.stop_pending(schedule.at(3s));
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->state, State::StopPending);
    EXPECT_FALSE(pending->accepts_stop);
    EXPECT_EQ(pending->check_point, 4u);

    // The stop limit reports first; the program's own end later reports nothing.
    auto by_limit = tracker.stopped_by_limit();
    ASSERT_TRUE(by_limit);
    EXPECT_EQ(by_limit->state, State::Stopped);
    EXPECT_FALSE(by_limit->accepts_stop);
    EXPECT_EQ(by_limit->win32_exit_code, StopSchedule::STOP_LIMIT_EXIT_CODE);
    EXPECT_FALSE(tracker.stopped_with_status(0));
    EXPECT_FALSE(tracker.stop_pending(schedule.at(21s)));
    EXPECT_FALSE(tracker.stop_requested());  // a late SHUTDOWN
    EXPECT_FALSE(tracker.running());
}

TEST(ServiceStopTest, ExitStatusOfTheProgramBecomesTheServicesExitCode) {
    struct Case {
        int status;
        std::uint32_t win32;
        std::uint32_t specific;
    };
    const Case cases[] = {{0, 0, 0}, {1, 1066, 1}, {3, 1066, 3}};
    for (const auto& c : cases) {
        ServiceStatusTracker tracker;
        auto stopped = tracker.stopped_with_status(c.status);
        ASSERT_TRUE(stopped);
        EXPECT_EQ(stopped->win32_exit_code, c.win32) << c.status;
        EXPECT_EQ(stopped->specific_exit_code, c.specific) << c.status;
        EXPECT_FALSE(stopped->accepts_stop);
        // The stop limit cannot report a second STOPPED either.
        EXPECT_FALSE(tracker.stopped_by_limit());
    }
}

}  // namespace
}  // namespace courier::platform
