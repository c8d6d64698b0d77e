// The orderly end of a program: SIGINT and SIGTERM on POSIX; Ctrl+C and the
// service stop control on Windows. Either arrives on the event loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

namespace courier::platform {

class InterruptSource {
public:
    // Starts listening at once; on_interrupt runs on the executor, once.
    InterruptSource(boost::asio::any_io_executor executor, std::function<void()> on_interrupt);
    ~InterruptSource();
    InterruptSource(const InterruptSource&) = delete;
    InterruptSource& operator=(const InterruptSource&) = delete;

    // Stops listening; the callback will not run afterwards.
    void cancel();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace courier::platform
