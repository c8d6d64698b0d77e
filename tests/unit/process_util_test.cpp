#include "process_util.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <csignal>
#include <fstream>
#include <string>
#include <thread>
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

// True once the process is gone or only waits to be reaped.
bool has_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    // "pid (name) state ...": the name may hold spaces and parentheses.
    const auto close = text.rfind(')');
    return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

TEST(RunProcess, KillsChildAndItsChildrenOnTimeout) {
    // The grandchild ignores the hang-up its parent's death may bring; only a kill of
    // the whole group ends it. It leaves its process id in a file.
    TempDir dir;
    const auto pid_file = dir.path() / "grandchild";
    const auto r = run_process({"sh", "-c",
                                "trap '' HUP; sleep 30 & echo $! > \"$PID_FILE\"; "
                                "sleep 30; echo never"},
                               {{"PID_FILE", pid_file.string()}}, 5s);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.out, "");
    std::ifstream in(pid_file);
    pid_t grandchild = 0;
    ASSERT_TRUE(in >> grandchild) << "the child did not start its own child in time";
    ASSERT_GT(grandchild, 1);
    // The kill is sent before run_process returns; its delivery is not instant.
    for (int i = 0; i < 1000 && !has_ended(grandchild); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(has_ended(grandchild)) << "the grandchild " << grandchild << " outlived the kill";
    if (!has_ended(grandchild)) ::kill(grandchild, SIGKILL);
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
