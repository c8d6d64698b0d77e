// A long-running child process for end-to-end tests: stdin, stdout and stderr
// on pipes, stdout read line by line with time-outs, stderr collected.
//
// Two background threads (one for stdout, one for stderr) drain the pipes all
// the time, so a chatty child never blocks on a full pipe, whatever the test
// reads. All descriptors are close-on-exec and the child gets only 0, 1 and 2.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace courier::test {

class ChildProcess {
public:
    struct Options {
        // Environment changes on top of the test's own environment.
        std::vector<std::pair<std::string, std::string>> set_env;
        std::vector<std::string> unset_env;
        // Working folder of the child; empty keeps the test's.
        std::filesystem::path working_dir;
        // Also copy the child's stderr to the test's stderr as it arrives.
        bool echo_stderr = false;
    };

    // Starts `program` (a path; not searched in PATH) with `args` (without
    // argv[0]). Throws std::runtime_error when it cannot be started.
    ChildProcess(const std::string& program, const std::vector<std::string>& args, Options options);
    ChildProcess(const std::string& program, const std::vector<std::string>& args)
        : ChildProcess(program, args, Options()) {}
    // Terminates the child if it still runs (SIGTERM, then SIGKILL after 5 s).
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Writes to the child's stdin; false when the child no longer reads it
    // (closed pipe) or it did not take the data within `timeout`.
    bool write(std::string_view data, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool write_line(std::string_view line,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void close_stdin();

    // The next stdout line (without its line end); nullopt on time-out, or when
    // stdout has ended and every line was read.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Reads lines until one satisfies `match` and returns it; the lines passed
    // over stay in transcript(). nullopt on time-out or end of output.
    std::optional<std::string> read_until(const std::function<bool(std::string_view)>& match,
                                          std::chrono::milliseconds timeout);
    // Shorthand: a line that starts with `prefix`.
    std::optional<std::string> read_until_prefix(std::string_view prefix,
                                                 std::chrono::milliseconds timeout);
    // Every stdout line received so far, read or not, one per line.
    std::string transcript() const;
    // Everything received on stderr so far.
    std::string stderr_text() const;
    bool stdout_closed() const;

    // Exit status once the child has ended: the exit code, or 128 + signal
    // number when a signal ended it; nullopt on time-out. Once it has ended,
    // its remaining output is collected too (up to a second, in case a
    // grandchild keeps the pipes open), so stderr_text() is complete.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running();
    // Sends a signal (no effect once the child has been reaped).
    void signal(int sig);
    // SIGTERM, then SIGKILL if it has not ended within `grace`; returns the
    // exit status.
    int terminate(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
    void drain_stdout();
    void drain_stderr();
    bool reap(bool block);

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    bool echo_stderr_ = false;
    std::optional<int> exit_status_;

    mutable std::mutex mutex_;
    std::condition_variable line_ready_;
    std::deque<std::string> unread_;
    std::vector<std::string> all_lines_;
    std::string partial_;
    std::string stderr_;
    bool stdout_eof_ = false;
    bool stderr_eof_ = false;
    bool output_settled_ = false;
    std::thread stdout_thread_;
    std::thread stderr_thread_;
};

}  // namespace courier::test
