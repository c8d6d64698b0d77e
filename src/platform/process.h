// Starting another program detached: no command interpreter, the arguments
// passed as they are, and no handle kept on the new process.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace courier::platform {

// Starts program with args (argv[0] is the program itself) in a session of its
// own, standard streams on the null device. Throws std::system_error when the
// program cannot be started.
void start_detached_process(const std::string& program, const std::vector<std::string>& args);

using ProcessStarter =
    std::function<void(const std::string& program, const std::vector<std::string>& args)>;

// start_detached_process unless a test has installed another starter.
ProcessStarter process_starter();
// Installs a starter for the whole process; an empty one restores the default.
void set_process_starter(ProcessStarter starter);

// One argument quoted so that the Windows C runtime's command-line parsing gives
// it back unchanged.
std::string quote_windows_argument(std::string_view arg);
// The program and its arguments as one Windows command line.
std::string windows_command_line(const std::string& program, const std::vector<std::string>& args);

}  // namespace courier::platform
