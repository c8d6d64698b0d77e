// Detached start through posix_spawn: a new session, standard streams on
// /dev/null, no inherited descriptors beyond them. A helper thread reaps the
// child so that it never lingers as a zombie.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/process.h"

// The child gets this process's environment, passed to posix_spawn below.
extern char** environ;

namespace courier::platform {

namespace {

// Ties the two spawn objects to a scope, so they are destroyed when a check between their setup
// and the spawn throws. Copying is forbidden because both copies would destroy the same contents.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The posix_spawn family returns its error number instead of setting errno, so rc is the code to
// report.
void check(int rc, const char* what) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

}  // namespace

void start_detached_process(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers refer into program and args, which outlive the spawn call; the casts only
    // satisfy its signature. The list must end with a null pointer.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    SpawnSetup setup;
    check(posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0),
          "posix_spawn_file_actions_addopen");
    check(posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0),
          "posix_spawn_file_actions_addopen");
    check(posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0),
          "posix_spawn_file_actions_addopen");
    // Actions run in the order they were added: the three standard streams are opened first, then
    // everything from 3 upwards is closed.
    check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3),
          "posix_spawn_file_actions_addclosefrom_np");
    check(posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID), "posix_spawnattr_setflags");

    pid_t pid = 0;
    // The path is used as given, without a search through PATH.
    const int rc =
        posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0) {
        throw std::system_error(rc, std::generic_category(), "cannot start " + program);
    }
    // pid is captured by value because the thread outlives this call. It waits again when a signal
    // interrupts it, and ends on any other error.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace courier::platform
