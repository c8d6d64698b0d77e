/*
 * Runs a child process with its output captured through two pipes and a limit on how long they are
 * read. run_process builds the argument and environment arrays, spawns the child in its own
 * process group, closes its own copies of the write ends, and then polls both pipes until each
 * reports end of file or the deadline passes. Only then does it reap the child and translate the
 * wait status. The small classes above it release descriptors and spawn objects when an error is
 * thrown midway.
 */
#include "process_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <system_error>

extern char** environ;

namespace courier::test {

namespace {

// Takes the error number as an argument because the posix_spawn family returns it instead of
// setting errno.
[[noreturn]] void throw_errno(int err, const char* what) {
    throw std::system_error(err, std::generic_category(), what);
}

// Closes the descriptor with the object.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Without an argument it closes and leaves -1, which run_process reads as "this stream has
    // ended".
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// A pipe whose ends are not inherited by any child except through dup2.
void make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    // Setting close-on-exec in the same call leaves no moment in which a child spawned by another
    // thread could inherit a write end and hold back end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
}

class SpawnSetup {
  public:
    SpawnSetup() {
        if (int rc = ::posix_spawn_file_actions_init(&actions_)) throw_errno(rc, "spawn actions");
        // The destructor does not run when the constructor throws, so the first object has to be
        // released by hand here.
        if (int rc = ::posix_spawnattr_init(&attr_)) {
            ::posix_spawn_file_actions_destroy(&actions_);
            throw_errno(rc, "spawn attributes");
        }
    }
    ~SpawnSetup() {
        ::posix_spawnattr_destroy(&attr_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

void check(int rc, const char* what) {
    if (rc != 0) throw_errno(rc, what);
}

}  // namespace

ProcessResult run_process(std::vector<std::string> argv,
                          std::map<std::string, std::string> extra_env,
                          std::chrono::seconds timeout) {
    if (argv.empty()) throw std::invalid_argument("run_process: empty argument list");

    // These pointers lead into the strings of argv, which must stay unchanged until the spawn.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    std::vector<std::string> env_strings;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        // Dropping the inherited entry leaves one definition per overridden name. "PATH=/bin" has
        // eq 4, so "PATH" is looked up; an entry without '=' is looked up whole.
        if (extra_env.count(std::string(entry.substr(0, eq)))) continue;
        env_strings.emplace_back(entry);
    }
    for (const auto& [name, value] : extra_env) env_strings.push_back(name + "=" + value);
    // Pointers are taken only once env_strings is complete, since a growing vector moves its
    // strings and would leave earlier pointers dangling.
    std::vector<char*> env;
    for (auto& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);

    Fd out_read, out_write, err_read, err_write;
    make_pipe(out_read, out_write);
    make_pipe(err_read, err_write);

    pid_t pid = -1;
    {
        SpawnSetup setup;
        check(::posix_spawn_file_actions_addopen(&setup.actions_, 0, "/dev/null", O_RDONLY, 0),
              "spawn actions");
        // dup2 clears close-on-exec on the copy, so descriptors 1 and 2 survive the exec while the
        // original pipe ends close.
        check(::posix_spawn_file_actions_adddup2(&setup.actions_, out_write.get(), 1),
              "spawn actions");
        check(::posix_spawn_file_actions_adddup2(&setup.actions_, err_write.get(), 2),
              "spawn actions");
        // Own process group, so that a timeout can end the child's children too;
        // default signal handling whatever the test process changed.
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        // Ignored signals and the blocked mask would otherwise pass through exec into the child.
        sigset_t no_mask;
        sigemptyset(&no_mask);
        check(::posix_spawnattr_setsigdefault(&setup.attr_, &defaults), "spawn attributes");
        check(::posix_spawnattr_setsigmask(&setup.attr_, &no_mask), "spawn attributes");
        // Group 0 means a new group numbered after the child's pid, which is what makes kill(-pid)
        // below reach the whole group.
        check(::posix_spawnattr_setpgroup(&setup.attr_, 0), "spawn attributes");
        check(
            ::posix_spawnattr_setflags(&setup.attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                                         POSIX_SPAWN_SETSIGMASK),
            "spawn attributes");
        const int rc =
            ::posix_spawnp(&pid, args[0], &setup.actions_, &setup.attr_, args.data(), env.data());
        if (rc != 0) throw_errno(rc, ("cannot start " + argv[0]).c_str());
    }
    // While the parent kept a write end open, the reads below would never see end of file.
    out_write.reset();
    err_write.reset();

    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Fd* fds[2] = {&out_read, &err_read};
    std::string* sinks[2] = {&result.out, &result.err};
    char buffer[65536];
    // Both pipes are served together, because a child blocked on a full error pipe would never
    // finish its standard output.
    while (out_read.get() >= 0 || err_read.get() >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd polls[2];
        nfds_t n = 0;
        // Maps a poll slot back to its stream: once standard output has ended, slot 0 holds
        // standard error and which[0] is 1.
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (fds[i]->get() < 0) continue;
            polls[n] = pollfd{fds[i]->get(), POLLIN, 0};
            which[n++] = i;
        }
        const int ready =
            ::poll(polls, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            throw_errno(err, "poll");
        }
        for (nfds_t k = 0; k < n; ++k) {
            // A hang-up without data counts as well: the read then returns 0 and the stream is
            // closed.
            if (polls[k].revents == 0) continue;
            const ssize_t got = ::read(polls[k].fd, buffer, sizeof(buffer));
            if (got > 0)
                sinks[which[k]]->append(buffer, static_cast<std::size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                fds[which[k]]->reset();
        }
    }

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw_errno(errno, "waitpid");
    }
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // A child killed by SIGKILL (9) gets exit code 137.
        result.signal = WTERMSIG(status);
        result.exit_code = 128 + result.signal;
    }
    return result;
}

}  // namespace courier::test
