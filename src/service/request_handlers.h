// The contract of request handlers, and the ping handler.
#pragma once

#include "service/message.h"
#include "service/response_queue.h"

#include <string>

namespace courier {

// One instance per request method. handle() runs on a worker thread, possibly on several
// at once for the same instance, so handlers keep no per-request state. It puts its replies
// on the queue's blocking side; a failure that leaves it is answered by the client with a
// GENERIC_ERROR reply.
class BaseHandler {
public:
    virtual ~BaseHandler() = default;
    // The request method this handler serves.
    virtual std::string method() const = 0;
    virtual void handle(const MessagePtr& message, Queue& queue) = 0;
};

// "ping": answers ["pong"], unless the request asks to go unanswered ("do_timeout"
// present with any value); while the link is closed it answers REQUEST_ABANDONED.
class PingHandler : public BaseHandler {
public:
    std::string method() const override { return "ping"; }
    void handle(const MessagePtr& message, Queue& queue) override;
};

}  // namespace courier
