// The program's command-line arguments as UTF-8 text. On Windows the narrow argv of
// main is in the ANSI code page, which cannot hold every path (C:\Société\ on a
// machine whose code page lacks é, any Cyrillic or Greek name on a Western one); the
// arguments are taken from the wide command line instead.
#pragma once

#include <string>
#include <vector>

namespace courier::platform {

// argv[0] .. argv[argc - 1] as UTF-8; on POSIX the bytes of argv as they are.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace courier::platform
