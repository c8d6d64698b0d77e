// Runs a program as a child process and collects what it writes.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace courier::test {

struct ProcessResult {
    // The exit status; 128 + signal number when a signal ended the child.
    int exit_code = -1;
    // The signal that ended the child, or 0.
    int signal = 0;
    // True when the child was killed because the timeout expired.
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Starts argv[0] (searched in PATH when it holds no '/') with argv, the current
// environment plus extra_env (which overrides), and standard input from /dev/null.
// Waits for it to end, reading its standard output and error as it runs; after
// `timeout` its whole process group is killed. Throws std::system_error when the
// program cannot be started.
ProcessResult run_process(std::vector<std::string> argv,
                          std::map<std::string, std::string> extra_env = {},
                          std::chrono::seconds timeout = std::chrono::seconds(60));

}  // namespace courier::test
