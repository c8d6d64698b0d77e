// For the test servers run by scripts: SIGTERM and SIGINT end them in order. Made before
// any thread starts, it blocks both in every thread; wait() returns once one arrives.
#pragma once

#include <signal.h>

namespace courier::test {

class StopSignals {
public:
    StopSignals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    }

    void wait() const {
        int sig = 0;
        sigwait(&set_, &sig);
    }

private:
    sigset_t set_{};
};

}  // namespace courier::test
