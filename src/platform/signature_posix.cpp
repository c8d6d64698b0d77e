// Authenticode verification with osslsigncode, trusting only the given CA bundle.
// It exits 0 for a good signature and non-zero for a missing, tampered or
// untrusted one.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/signature.h"

// POSIX leaves it to the program to declare this variable; the child inherits the environment
// through it.
extern char** environ;

namespace courier::platform {

SignatureCheck verify_file_signature(const std::string& file, const std::string& ca_bundle) {
    const char* configured = std::getenv("COURIER_OSSLSIGNCODE");
    const std::string program = configured && *configured ? configured : "osslsigncode";
    // Each argument stays a separate string and no shell is involved, so spaces or quotes in a
    // path need no escaping.
    std::vector<std::string> args = {program, "verify", "-CAfile", ca_bundle, "-in", file};
    std::vector<char*> argv;
    // These pointers refer into the strings of args, which must stay unchanged until the spawn
    // call returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Reading standard input gives end of file at once, so a prompt cannot block the wait below;
    // the tool's output is discarded.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // Searches PATH when program holds no slash. Errors come back as the return value, not in
    // errno, hence strerror(rc).
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return {false, fmt::format("cannot run {}: {}", program, std::strerror(rc))};
    }
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR retries.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return {false, fmt::format("cannot wait for {}", program)};
    }
    // The one path to trusted: a normal exit with status 0. Status 1 yields "osslsigncode verify
    // exited with 1" under the default program name.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, {}};
    if (WIFEXITED(status)) {
        return {false, fmt::format("{} verify exited with {}", program, WEXITSTATUS(status))};
    }
    // Reached when a signal killed the child, which leaves no exit status to report.
    return {false, fmt::format("{} verify ended abnormally", program)};
}

}  // namespace courier::platform
