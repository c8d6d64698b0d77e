// The ChildProcess helper that the end-to-end tests drive programs with.
#include "child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "test_util.h"

namespace courier::test {
namespace {

using namespace std::chrono_literals;

const std::string kShell = "/bin/sh";

TEST(ChildProcess, ExchangesLinesCollectsStderrAndReportsTheExitCode) {
    ChildProcess p(kShell, {"-c", "read a; echo \"got $a\"; echo oops >&2; read b; exit $b"});
    ASSERT_TRUE(p.write_line("hello"));
    EXPECT_EQ(p.read_line(5s), "got hello");
    ASSERT_TRUE(p.write_line("3"));
    EXPECT_EQ(p.wait(5s), 3);
    EXPECT_EQ(p.read_line(1s), std::nullopt);  // output ended
    EXPECT_TRUE(p.stdout_closed());
    EXPECT_EQ(p.stderr_text(), "oops\n");  // complete once wait() has seen the exit
}

TEST(ChildProcess, ReadUntilKeepsPassedLinesInTheTranscriptAndReturnsAFinalPartialLine) {
    ChildProcess p(kShell, {"-c", "echo one; echo two; echo three; printf tail"});
    EXPECT_EQ(p.read_until_prefix("thr", 5s), "three");
    EXPECT_EQ(p.read_line(5s), "tail");
    EXPECT_EQ(p.read_until_prefix("never", 1s), std::nullopt);
    EXPECT_EQ(p.transcript(), "one\ntwo\nthree\ntail\n");
}

TEST(ChildProcess, ChildGetsOnlyStandardDescriptorsAndTheGivenEnvironment) {
    // A descriptor the test leaks on purpose (no close-on-exec).
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    TempDir dir;
    ChildProcess::Options options;
    options.set_env = {{"COURIER_CHILD_TEST", "yes"}};
    options.unset_env = {"HOME"};
    options.working_dir = dir.path();
    // The shell checks each descriptor number with `test -e`, which opens none.
    const std::string list_fds =
        "n=0; while [ $n -le " + std::to_string(leaked + 16) +
        " ]; do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; n=$((n+1)); done; echo; ";
    ChildProcess p(kShell, {"-c", list_fds + "echo \"$COURIER_CHILD_TEST ${HOME-unset}\"; pwd"},
                   options);
    auto fds = p.read_line(5s);
    ::close(leaked);
    ASSERT_TRUE(fds);
    EXPECT_EQ(*fds, "0 1 2 ") << "child descriptors: " << *fds;
    EXPECT_EQ(p.read_line(5s), "yes unset");
    EXPECT_EQ(p.read_line(5s), std::filesystem::canonical(dir.path()).string());
    EXPECT_EQ(p.wait(5s), 0);
}

TEST(ChildProcess, WritingToAnEndedChildFailsInsteadOfRaisingSigpipe) {
    ChildProcess p(kShell, {"-c", "exit 0"});
    EXPECT_EQ(p.wait(5s), 0);
    std::string big(1 << 20, 'x');
    EXPECT_FALSE(p.write(big, 2s));
    EXPECT_FALSE(p.write_line("more"));
}

TEST(ChildProcess, ChattyChildNeverBlocksOnAnUnreadPipe) {
    // Far more than a pipe buffer on both streams, none of it read by the test.
    ChildProcess p(kShell, {"-c",
                            "i=0; while [ $i -lt 2000 ]; do "
                            "echo 'line of some length to fill the pipe quickly'; "
                            "echo 'and the same on stderr for good measure' >&2; "
                            "i=$((i+1)); done; exit 7"});
    EXPECT_EQ(p.wait(30s), 7);
}

TEST(ChildProcess, TerminateEscalatesToKillAndDestructionEndsTheChild) {
    {
        ChildProcess p(kShell, {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"});
        ASSERT_EQ(p.read_line(5s), "ready");
        EXPECT_EQ(p.terminate(300ms), 128 + SIGKILL);
    }
    pid_t pid;
    {
        ChildProcess p(kShell, {"-c", "echo ready; exec sleep 60"});
        ASSERT_EQ(p.read_line(5s), "ready");
        pid = p.pid();
        EXPECT_TRUE(p.running());
    }
    // Reaped by the destructor: the pid no longer names our child.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_THROW(ChildProcess("/nonexistent/program", {}), std::runtime_error);
}

}  // namespace
}  // namespace courier::test
