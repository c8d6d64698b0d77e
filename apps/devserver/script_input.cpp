/*
 * Splits the bytes of one descriptor into lines on a reader thread and passes them to a callback,
 * pausing while too many are unconsumed. run() takes a slot in wait_for_room() before it delivers
 * a line, and the receiving side gives the slot back through consumed(). stop() wakes the thread
 * from both places where it can sleep, the condition variable and poll(), and then joins it.
 */
#include "script_input.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace courier::devserver {

ScriptInput::ScriptInput(int fd, Deliver deliver, std::size_t max_in_flight)
    : fd_(fd), deliver_(std::move(deliver)), max_in_flight_(max_in_flight) {
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    thread_ = std::thread([this] { run(); });
}

ScriptInput::~ScriptInput() {
    stop();
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
    // Descriptors 0 to 2 are the standard streams and stay open.
    if (fd_ > 2) ::close(fd_);
}

void ScriptInput::consumed() {
    std::lock_guard lock(mutex_);
    if (in_flight_ > 0) --in_flight_;
    room_.notify_one();
}

void ScriptInput::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && !thread_.joinable()) return;
        stopping_ = true;
    }
    room_.notify_one();
    char byte = 0;
    [[maybe_unused]] auto n = ::write(stop_pipe_[1], &byte, 1);
    if (thread_.joinable()) thread_.join();
}

bool ScriptInput::wait_for_room() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return stopping_ || in_flight_ < max_in_flight_; });
    if (stopping_) return false;
    ++in_flight_;
    return true;
}

void ScriptInput::run() {
    std::string pending;
    char chunk[65536];
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        int rc = ::poll(fds, 2, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) return;  // stopped: no end-of-input delivery
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        if (n == 0) break;
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (;;) {
            auto nl = pending.find('\n', start);
            if (nl == std::string::npos) break;
            if (!wait_for_room()) return;
            deliver_(pending.substr(start, nl - start));
            start = nl + 1;
        }
        pending.erase(0, start);
    }
    // A last line without '\n' still counts: "a\nb" delivers "a", then "b", then the end marker.
    if (!pending.empty()) {
        if (!wait_for_room()) return;
        deliver_(std::move(pending));
    }
    // The end marker takes no slot, so the receiver must not answer it with consumed().
    deliver_(std::nullopt);
}

}  // namespace courier::devserver
