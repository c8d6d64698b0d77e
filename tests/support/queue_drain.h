// Runs a handler against a real response queue and collects what it puts, the way the
// client's response sender would take it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <string_view>
#include <vector>

#include "service/message.h"
#include "service/request_handlers.h"
#include "service/response_queue.h"

namespace courier::test {

// A request parsed from one line, as the client would fill it.
MessagePtr parse_request(std::string_view line);

class QueueDrain {
public:
    struct Result {
        // In the order they left the queue.
        std::vector<MessagePtr> replies;
        // What left handle(), if anything.
        std::exception_ptr failure;
    };

    explicit QueueDrain(std::size_t capacity = 10);

    Queue& queue() { return queue_; }

    // Takes every reply waiting now, in the queue's order.
    std::vector<MessagePtr> take_all();

    // Runs `work` on a thread of its own while this thread takes replies as they come,
    // until `work` has returned and the queue is empty. `on_take` (optional) sees each
    // reply as it is taken.
    Result run(const std::function<void(Queue&)>& work,
               const std::function<void(const MessagePtr&)>& on_take = {});
    Result run(BaseHandler& handler, const MessagePtr& request) {
        return run([&](Queue& q) { handler.handle(request, q); });
    }

private:
    boost::asio::io_context io_;
    Queue queue_;
};

// The payload's "data" text of a reply, or the payload text itself.
std::string payload_data(const MessagePtr& reply);

}  // namespace courier::test
