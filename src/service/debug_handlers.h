// Diagnosis handlers: "ctrdbg" switches the root logging level at run time; "random"
// and "force_resume" (registered only in debug mode) exercise streaming and the resend
// of replies after a reconnection.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "service/request_handlers.h"

namespace courier {

class Client;

namespace logging {
class Logger;
}

// "ctrdbg": the root level becomes debug only for "debug": true (the JSON boolean), info
// for anything else. Replies {"requestedDebug", "previousLevel", "newLevel"}.
class ControlDebugHandler : public BaseHandler {
public:
    std::string method() const override { return "ctrdbg"; }
    void handle(const MessagePtr& message, Queue& queue) override;
};

// "random": 99 low-priority replies {"data": "<n>-<digits>"}, each a fresh random integer
// of BITS bits, then a final message.
class RandomDataHandler : public BaseHandler {
public:
    static constexpr int REPLIES = 99;
    static constexpr unsigned long BITS = 102400;

    RandomDataHandler();
    std::string method() const override { return "random"; }
    void handle(const MessagePtr& message, Queue& queue) override;

private:
    logging::Logger& logger_;
};

// "force_resume": replies {"id": 0} to {"id": 9}; pauses before id 2 and drops and
// restarts the server link before id 7, so that the server sees the resend after a
// reconnection.
class ForceResumeHandler : public BaseHandler {
public:
    // Disconnects the link and starts it again, returning once both are done.
    using Restart = std::function<void()>;
    using Pause = std::function<void(std::chrono::milliseconds)>;

    static constexpr std::chrono::milliseconds PAUSE{1000};

    // The client's disconnect and start run on its loop thread; the worker waits for them.
    explicit ForceResumeHandler(Client& client);
    ForceResumeHandler(Restart restart, Pause pause);

    std::string method() const override { return "force_resume"; }
    void handle(const MessagePtr& message, Queue& queue) override;

private:
    Restart restart_;
    Pause pause_;
    logging::Logger& logger_;
};

}  // namespace courier
