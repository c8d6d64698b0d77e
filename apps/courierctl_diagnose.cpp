// courierctl diagnose: checks an installation end to end and says what to do about
// each problem. courierctl bundle: packs what support needs into one archive.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "config_app/diagnose/diagnose.h"
#include "config_app/diagnose/support_bundle.h"
#include "courierctl_commands.h"
#include "platform/paths.h"

namespace {

// Runs the two commands that share the diagnosis: one prints its report, the other packs it into a
// support archive. Both read their options through parse_common, which fills in defaults, handles
// --file and --install itself and passes other names to a callback of the command. The work is
// done by diagnose::run and bundle::write_bundle, and the results are turned into output and an
// exit status here. Both commands flush stdout before they end, because a check that still hangs
// makes them leave through _Exit.
constexpr const char* DIAGNOSE_USAGE =
    "usage: courierctl diagnose [--file CONFIG] [--install DIR] [--json]\n"
    "\n"
    "Checks the installation: configuration, files, the agent server (name, connection,\n"
    "TLS with the programs' own verification; no request is sent), each data source's\n"
    "login, the version host, the services and the running agent. Prints one line per\n"
    "check (PASS, WARN, FAIL or SKIP; what is wrong and what to do), then a summary.\n"
    "The run ends within 30 seconds whatever the network and the databases do.\n"
    "\n"
    "  --file CONFIG  read CONFIG instead of config.ini in the data folder\n"
    "  --install DIR  the installation folder (ca-bundle.crt, agent/, monitor/);\n"
    "                 default: the one this program belongs to\n"
    "  --json         print the report as one JSON document instead\n"
    "\n"
    "Exit status: 0 nothing failed, 1 a check failed, 2 usage error.\n";

constexpr const char* BUNDLE_USAGE =
    "usage: courierctl bundle [--file CONFIG] [--install DIR] [--output PATH]\n"
    "\n"
    "Writes one tar.gz archive for support: the diagnosis (as courierctl diagnose\n"
    "--json), config.ini with every password and the status key replaced by asterisks\n"
    "and its comments removed, the last 5 MiB of agent.log and monitor.log, the\n"
    "installers' logs, the version files, the status records of the running programs\n"
    "and a manifest. No secret of config.ini is left in any file of the archive.\n"
    "\n"
    "  --file CONFIG  read CONFIG instead of config.ini in the data folder\n"
    "  --install DIR  the installation folder; default: the one this program belongs to\n"
    "  --output PATH  the archive to write (never replaced when it exists); default:\n"
    "                 courier-support-YYYYMMDD-HHMMSS.tar.gz in the current folder\n"
    "\n"
    "Exit status: 0 archive written, 1 it cannot be written, 2 usage error.\n";

// Returns the usage status so that callers can write "return usage_error(...)". A string_view need
// not end in a null byte, so what is printed with an explicit length, which printf expects as an
// int.
int usage_error(const char* command, const char* usage, std::string_view what, const char* arg) {
    std::fprintf(stderr, "courierctl %s: %.*s '%s'\n\n%s", command, static_cast<int>(what.size()),
                 what.data(), arg, usage);
    return 2;
}

std::string default_install_dir() {
    // The installation folder is taken to be the parent of the folder that holds the executable:
    // for a program in /opt/x/bin this names /opt/x.
    return courier::platform::join_path(courier::platform::executable_dir(), "..");
}

// Reads the options both commands share; returns 0 to go on, or the exit status.
// `extra` takes the command's own options (returns false for an unknown one).
template <typename Extra>
int parse_common(int argc, char** argv, const char* command, const char* usage,
                 courier::diagnose::Options& options, Extra extra) {
    // The defaults are set before the loop so that --install can replace its own. The data folder
    // has no option and keeps this value.
    options.install_dir = default_install_dir();
    options.data_folder = courier::platform::data_folder();
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            // Zero already means "go on", so printed help needs a value of its own. Both callers
            // turn a negative result into exit status 0 and return positive ones unchanged.
            return -1;
        }
        // Splits at the first equals sign only, so a path may contain more of them: "--file=a=b"
        // gives the name --file and the value a=b. Without an equals sign find returns npos and
        // substr yields the whole argument as the name.
        const auto eq = arg.find('=');
        const std::string_view name = arg.substr(0, eq);
        const char* value = nullptr;
        // The options that take a value are listed here, for both commands. A new one must be
        // added to this test, or its callback receives a null value and its argument is read as
        // the next option.
        if (name == "--file" || name == "--install" || name == "--output") {
            if (eq != std::string_view::npos) {
                // Points into argv itself, which lives as long as the process, so the callback may
                // keep the pointer.
                value = argv[i] + eq + 1;
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                return usage_error(command, usage, "missing value for", argv[i]);
            }
        }
        if (name == "--file") {
            options.config_file = value;
        } else if (name == "--install") {
            options.install_dir = value;
        } else if (!extra(name, value)) {
            return usage_error(command, usage, "unknown argument", argv[i]);
        }
    }
    return 0;
}

}  // namespace

int run_diagnose_command(int argc, char** argv) {
    courier::diagnose::Options options;
    bool json = false;
    // The callback returns true only for options it has taken; a false return makes parse_common
    // report a usage error. It captures json by reference, so the flag is set by the time
    // parse_common returns.
    const int parsed = parse_common(argc, argv, "diagnose", DIAGNOSE_USAGE, options,
                                    [&](std::string_view name, const char* value) {
                                        if (name != "--json" || value) return false;
                                        json = true;
                                        return true;
                                    });
    if (parsed != 0) return parsed < 0 ? 0 : parsed;

    const auto report = courier::diagnose::run(options);
    // The dump indents by two spaces and leaves non-ASCII text unescaped. The replace handler puts
    // U+FFFD in place of invalid UTF-8, for instance in a message from a database driver; the
    // default handler would throw and lose the whole report.
    const std::string out =
        json ? report.json().dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"
             : report.text();
    std::fputs(out.c_str(), stdout);
    // Has to come before _Exit, which does not flush stdio buffers: without it a report sent to a
    // pipe or file could be lost.
    std::fflush(stdout);
    const int code = report.exit_code();
    // A check still hangs (a database or a network call without its own limit): end
    // without waiting for it.
    if (report.abandoned_work) std::_Exit(code);
    return code;
}

// Keeps the shared options in options.diagnose and adds only --output, so --json is refused here
// as an unknown argument.
int run_bundle_command(int argc, char** argv) {
    courier::bundle::Options options;
    const int parsed = parse_common(argc, argv, "bundle", BUNDLE_USAGE, options.diagnose,
                                    [&](std::string_view name, const char* value) {
                                        if (name != "--output") return false;
                                        options.output = value;
                                        return true;
                                    });
    if (parsed != 0) return parsed < 0 ? 0 : parsed;

    // Progress goes to stderr, which leaves stdout with just the list of entries and the path of
    // the archive.
    std::fputs("courierctl bundle: running the diagnosis (up to 30 seconds)...\n", stderr);
    int code = 0;
    bool abandoned = false;
    try {
        const auto result = courier::bundle::write_bundle(options);
        // Copied out of the result because the result ends with the try block, while the choice
        // between _Exit and a normal return is made after it.
        abandoned = result.report.abandoned_work;
        for (const auto& entry : result.entries) std::printf("  %s\n", entry.c_str());
        std::printf("support bundle written to %s\n", result.path.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "courierctl bundle: %s\n", e.what());
        code = 1;
    }
    std::fflush(stdout);
    // As in run_diagnose_command, a normal return could wait for the check that still hangs; _Exit
    // runs no destructors of static objects and no exit handlers.
    if (abandoned) std::_Exit(code);
    return code;
}
