// Reads the script (stdin or a file) on its own thread and hands the lines to
// the event loop. A thread keeps stdin blocking (asio would switch a shared
// terminal to non-blocking mode) and works for pipes, terminals and files alike.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace courier::devserver {

class ScriptInput {
public:
    // `deliver` is called on the reader thread with each line (without its line
    // end) and once with nullopt at the end of the input; it must hand the line
    // over to the event loop and return quickly.
    using Deliver = std::function<void(std::optional<std::string>)>;

    // Takes ownership of `fd`; no more than `max_in_flight` delivered lines may
    // be unconsumed (see consumed()) before the reader pauses.
    ScriptInput(int fd, Deliver deliver, std::size_t max_in_flight = 4096);
    ~ScriptInput();
    ScriptInput(const ScriptInput&) = delete;
    ScriptInput& operator=(const ScriptInput&) = delete;

    // The event loop took one delivered line.
    void consumed();
    // Ends the reader thread and waits for it.
    void stop();

private:
    void run();
    bool wait_for_room();

    int fd_;
    int stop_pipe_[2] = {-1, -1};
    Deliver deliver_;
    std::size_t max_in_flight_;
    std::mutex mutex_;
    std::condition_variable room_;
    std::size_t in_flight_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace courier::devserver
