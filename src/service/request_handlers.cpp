#include "service/request_handlers.h"

namespace courier {

void PingHandler::handle(const MessagePtr& message, Queue& queue) {
    // Nobody would receive the answer.
    if (queue.is_closed()) return;
    // The server tests its own time-out with this: any value, even false or "", means
    // no answer at all.
    if (!message->get_payload_value("do_timeout").is_null()) return;

    auto reply = message->copy();
    reply->set_is_final(true);
    reply->set_payload_raw(R"(["pong"])");
    queue.put(Queue::PRIORITY_HIGH, std::move(reply));
}

}  // namespace courier
