#include "process_util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <system_error>

namespace courier::test {
namespace {

using namespace std::chrono_literals;

TEST(RunProcess, SeparatesStreamsAndReportsExitCode) {
    // More output than a pipe holds, on both streams, must not stall the child.
    const auto r = run_process({"sh", "-c",
                                "head -c 300000 /dev/zero | tr '\\0' a; "
                                "head -c 300000 /dev/zero | tr '\\0' b >&2; "
                                "printf \"$GREETING\"; exit 3"},
                               {{"GREETING", "hi"}});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out.size(), 300002u);
    EXPECT_EQ(r.out.substr(r.out.size() - 3), "ahi");
    EXPECT_EQ(r.err, std::string(300000, 'b'));
}

TEST(RunProcess, KillsChildAndItsChildrenOnTimeout) {
    const auto r = run_process({"sh", "-c", "sleep 30 & sleep 30; echo never"}, {}, 1s);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.out, "");
}

TEST(RunProcess, SignalEndingChild) {
    const auto r = run_process({"sh", "-c", "kill -TERM $$"});
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.exit_code, 128 + SIGTERM);
}

TEST(RunProcess, MissingProgramThrows) {
    EXPECT_THROW(run_process({"/nonexistent/program"}), std::system_error);
}

}  // namespace
}  // namespace courier::test
