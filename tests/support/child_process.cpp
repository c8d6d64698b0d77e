/*
 * Spawns a program with its standard streams on pipes, then lets two threads empty stdout and
 * stderr into buffers that the test reads under one mutex. Stdout is cut into lines, and new ones
 * wake readers waiting on line_ready_; stderr stays one text. The exit status comes from reap(),
 * which wait(), running() and signal() go through, so the child is collected once and its process
 * id is not signalled afterwards. exit_status_ and stdin_fd_ are outside the mutex, so calls that
 * touch them must not run at the same time on different threads.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace courier::test {

namespace {

// Leaves -1 behind, so closing the same variable twice does nothing; the destructor relies on this
// after an earlier close_stdin().
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The error number is an argument because posix_spawn returns its error instead of setting errno.
std::runtime_error sys_error(const std::string& what, int err) {
    return std::runtime_error(what + ": " + std::strerror(err));
}

// A name in both set_env and unset_env ends up set, because the set_env entries are appended
// without a check. An inherited A=1 with set_env {A, 2} is dropped here and comes back as A=2.
std::vector<std::string> child_environment(const ChildProcess::Options& options) {
    std::vector<std::string> env;
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    auto overridden = [&](const std::string& name) {
        for (const auto& [n, v] : options.set_env)
            if (n == name) return true;
        for (const auto& n : options.unset_env)
            if (n == name) return true;
        return false;
    };
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        if (!overridden(name_of(entry))) env.push_back(std::move(entry));
    }
    for (const auto& [n, v] : options.set_env) env.push_back(n + "=" + v);
    return env;
}

// Runs `fn` with SIGPIPE blocked for this thread and swallows a SIGPIPE that
// `fn` raised, so that writing to a child that exited fails with EPIPE instead
// of killing the test.
template <typename Fn>
auto without_sigpipe(Fn fn) {
    sigset_t pipe_set, old_mask, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigpending(&pending);
    // A SIGPIPE that was pending before `fn` is not ours to swallow and must survive this call.
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    auto result = fn();
    if (!was_pending) {
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            // The zero time-out takes the signal without waiting. It has to be gone before the old
            // mask returns, or unblocking would deliver it.
            timespec zero{};
            sigtimedwait(&pipe_set, nullptr, &zero);
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return result;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           Options options)
    : echo_stderr_(options.echo_stderr) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    // Works from any stage of the set-up: ends not opened yet are still -1 and are skipped.
    auto cleanup = [&] {
        for (int* fds : {in, out, err, stop_pipe_}) {
            close_fd(fds[0]);
            close_fd(fds[1]);
        }
    };
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        // The close() calls in cleanup() may overwrite errno.
        int e = errno;
        cleanup();
        throw sys_error("pipe2", e);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 lose close-on-exec, so 0, 1 and 2 survive the exec while the
    // original pipe ends do not.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Whatever else the test process holds open (sockets, files) stays out.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!options.working_dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());

    // The child starts with default signal handling and an empty mask, whatever
    // the test process has set up.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without these flags the two signal sets above would be ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // argv and envp point into these strings, so the string vectors are filled before a pointer is
    // taken; growing them later could move the text.
    std::vector<std::string> argv_store;
    argv_store.push_back(program);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store = child_environment(options);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The destructor does not run for a constructor that throws, so the pipes are closed here.
    if (rc != 0) {
        cleanup();
        throw sys_error("cannot start " + program, rc);
    }

    // While the parent held out[1] or err[1], the drain threads would never see the end of the
    // output; with in[0] open, writing to a dead child would not fail with EPIPE.
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    // This end becomes non-blocking so that write() can keep its deadline when the pipe is full.
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    stderr_fd_ = err[0];
    ::fcntl(stdin_fd_, F_SETFL, ::fcntl(stdin_fd_, F_GETFL) | O_NONBLOCK);
    // The threads start last because they use the descriptors set above.
    stdout_thread_ = std::thread([this] { drain_stdout(); });
    stderr_thread_ = std::thread([this] { drain_stderr(); });
}

ChildProcess::~ChildProcess() {
    close_stdin();
    if (!exit_status_) terminate();
    // Nobody reads this byte, so the stop pipe stays readable and one byte ends both threads, even
    // if a grandchild still holds the output pipes. The joins come before the closes, since a
    // closed descriptor number may be reused while a thread polls it.
    char byte = 0;
    [[maybe_unused]] auto n = ::write(stop_pipe_[1], &byte, 1);
    if (stdout_thread_.joinable()) stdout_thread_.join();
    if (stderr_thread_.joinable()) stderr_thread_.join();
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
    close_fd(stop_pipe_[0]);
    close_fd(stop_pipe_[1]);
}

// The deadline covers the whole text. After a false return, part of it may already have reached
// the child.
bool ChildProcess::write(std::string_view data, std::chrono::milliseconds timeout) {
    if (stdin_fd_ < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    return without_sigpipe([&] {
        while (!data.empty()) {
            ssize_t n = ::write(stdin_fd_, data.data(), data.size());
            if (n > 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // EAGAIN only means that the pipe is full; other errors, such as EPIPE, are final.
            if (n < 0 && errno != EAGAIN) return false;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            // The result of poll() is not needed: the next write() shows whether there is room or
            // the pipe is closed.
            pollfd p{stdin_fd_, POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
        return true;
    });
}

bool ChildProcess::write_line(std::string_view line, std::chrono::milliseconds timeout) {
    std::string text(line);
    text.push_back('\n');
    return write(text, timeout);
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }

void ChildProcess::drain_stdout() {
    char buf[16384];
    for (;;) {
        pollfd fds[2] = {{stdout_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Leaves without setting stdout_eof_, since only the destructor asks for a stop.
        if (fds[1].revents != 0) return;
        ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        std::lock_guard lock(mutex_);
        // Leaving the loop releases this lock before it is taken again below; the mutex is not
        // recursive.
        if (n <= 0) break;
        partial_.append(buf, static_cast<std::size_t>(n));
        // With "ab\ncd\ne" in partial_, start moves to 3 and then 6, giving "ab" and "cd"; the
        // erase leaves "e" for the next read to complete.
        std::size_t start = 0;
        for (auto nl = partial_.find('\n'); nl != std::string::npos;
             nl = partial_.find('\n', start)) {
            std::string line = partial_.substr(start, nl - start);
            all_lines_.push_back(line);
            unread_.push_back(std::move(line));
            start = nl + 1;
        }
        partial_.erase(0, start);
        line_ready_.notify_all();
    }
    std::lock_guard lock(mutex_);
    // Text after the last newline becomes a line of its own once the output ends.
    if (!partial_.empty()) {
        all_lines_.push_back(partial_);
        unread_.push_back(std::move(partial_));
        partial_.clear();
    }
    stdout_eof_ = true;
    line_ready_.notify_all();
}

void ChildProcess::drain_stderr() {
    char buf[16384];
    for (;;) {
        pollfd fds[2] = {{stderr_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        ssize_t n = ::read(stderr_fd_, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        // Echoing before the lock is taken keeps a slow terminal from holding up readers.
        if (echo_stderr_) {
            std::fwrite(buf, 1, static_cast<std::size_t>(n), stderr);
            std::fflush(stderr);
        }
        std::lock_guard lock(mutex_);
        stderr_.append(buf, static_cast<std::size_t>(n));
    }
    std::lock_guard lock(mutex_);
    stderr_eof_ = true;
    // wait() sleeps on the same condition until both streams have ended.
    line_ready_.notify_all();
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    line_ready_.wait_for(lock, timeout, [this] { return !unread_.empty() || stdout_eof_; });
    // Tests the queue and not the wait's result, so lines left after the end of output are still
    // handed out.
    if (unread_.empty()) return std::nullopt;
    std::string line = std::move(unread_.front());
    unread_.pop_front();
    return line;
}

std::optional<std::string> ChildProcess::read_until(
    const std::function<bool(std::string_view)>& match, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Once time is up the wait is 0, yet lines already buffered are still searched.
        auto line = read_line(std::max(left, std::chrono::milliseconds(0)));
        if (!line) return std::nullopt;
        if (match(*line)) return line;
    }
}

std::optional<std::string> ChildProcess::read_until_prefix(std::string_view prefix,
                                                           std::chrono::milliseconds timeout) {
    std::string p(prefix);
    // A line shorter than the prefix compares unequal, as substr() stops at its end.
    return read_until([&p](std::string_view line) { return line.substr(0, p.size()) == p; },
                      timeout);
}

std::string ChildProcess::transcript() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& line : all_lines_) text.append(line).push_back('\n');
    return text;
}

std::string ChildProcess::stderr_text() const {
    std::lock_guard lock(mutex_);
    return stderr_;
}

bool ChildProcess::stdout_closed() const {
    std::lock_guard lock(mutex_);
    return stdout_eof_;
}

// Once waitpid() has collected the child, its id may be reused, so later calls answer from
// exit_status_.
bool ChildProcess::reap(bool block) {
    if (exit_status_) return true;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // With WNOHANG, r is 0 while the child still runs.
    if (r != pid_) return false;
    // An exit code of 3 gives 3; SIGKILL, signal 9, gives 137.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Reaping comes before the deadline check, so a zero time-out still notices a child that has
    // ended.
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::unique_lock lock(mutex_);
    // The extra second is spent at most once, even if a grandchild keeps the pipes open.
    if (!output_settled_) {
        line_ready_.wait_for(lock, std::chrono::seconds(1),
                             [this] { return stdout_eof_ && stderr_eof_; });
        output_settled_ = true;
    }
    return exit_status_;
}

bool ChildProcess::running() { return !reap(false); }

void ChildProcess::signal(int sig) {
    // A child that ends after this check stays a zombie and keeps its id until reaped, so the
    // signal cannot reach another process.
    if (!reap(false)) ::kill(pid_, sig);
}

int ChildProcess::terminate(std::chrono::milliseconds grace) {
    signal(SIGTERM);
    // SIGKILL cannot be caught, so the blocking reap() that follows it can wait without a limit.
    if (!wait(grace)) {
        signal(SIGKILL);
        reap(true);
    }
    return *exit_status_;
}

}  // namespace courier::test
