#include "service/request_handlers.h"

#include "service/abandon.h"

namespace courier {

void PingHandler::handle(const MessagePtr& message, Queue& queue) {
    // The server tests its own time-out with this: any value, even false or "", means
    // no answer at all.
    if (!message->get_payload_value("do_timeout").is_null()) return;
    // The link dropped after the request came: the server learns on the next link that it
    // was given up and may ask again.
    if (queue.is_closed()) {
        put_abandoned(queue, message->get_query_id());
        return;
    }

    auto reply = message->copy();
    reply->set_is_final(true);
    reply->set_payload_raw(R"(["pong"])");
    queue.put(Queue::PRIORITY_HIGH, std::move(reply));
}

}  // namespace courier
