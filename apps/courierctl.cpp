// courierctl: command-line tool for inspecting an installation.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "courierctl_commands.h"
#include "platform/program_args.h"

namespace {

// Printed to stdout with status 0 when help is asked for, and to stderr with status 2 when the
// command is missing or unknown, so a calling script can tell the two apart.
constexpr const char* USAGE =
    "usage: courierctl <command> [options]\n"
    "\n"
    "commands:\n"
    "  config [--file PATH] [--show-secrets]\n"
    "      print the configuration as read by the programs, as one JSON object\n"
    "  status\n"
    "      print the agent's status\n"
    "  diagnose [--file CONFIG] [--install DIR] [--json]\n"
    "      check the installation end to end and say what to do about each problem\n"
    "  bundle [--file CONFIG] [--install DIR] [--output PATH]\n"
    "      pack what support needs into one archive, without secrets\n"
    "\n"
    "courierctl <command> --help describes a command.\n";

}  // namespace

int main(int argc, char** narrow_argv) {
    // UTF-8 arguments (on Windows from the wide command line: paths outside the ANSI
    // code page), kept alive for the whole run.
    std::vector<std::string> args = courier::platform::program_arguments(argc, narrow_argv);
    // The pointers refer into the strings of args, so args must not be changed or resized after
    // this loop. The closing null pointer keeps the convention that argv[argc] is null; argc is
    // taken from args and does not count it.
    std::vector<char*> pointers;
    for (auto& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    argc = static_cast<int>(args.size());
    char** argv = pointers.data();
    if (argc < 2) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    const std::string_view command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(USAGE, stdout);
        return 0;
    }
    try {
        // Skipping the first element makes argv[0] the subcommand's name: for "courierctl config
        // --file x" the handler gets argc 3 and reads its options from index 1.
        if (command == "config") return run_config_command(argc - 1, argv + 1);
        if (command == "status") return run_status_command(argc - 1, argv + 1);
        if (command == "diagnose") return run_diagnose_command(argc - 1, argv + 1);
        if (command == "bundle") return run_bundle_command(argc - 1, argv + 1);
    } catch (const std::exception& e) {
        // Whatever a subcommand does not handle itself ends here as status 1, apart from the 2
        // used for usage errors.
        std::fprintf(stderr, "courierctl %s: %s\n", argv[1], e.what());
        return 1;
    }
    std::fprintf(stderr, "courierctl: unknown command '%s'\n\n%s", argv[1], USAGE);
    return 2;
}
