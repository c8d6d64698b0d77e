#include "service/abandon.h"

#include "service/errors.h"

namespace courier {

MessagePtr create_abandoned(const QueryId& query_id, Abandoned what) {
    const char* text =
        what == Abandoned::not_committed
            ? "request abandoned at a link drop, nothing committed; it may be sent again"
            : "request abandoned at a link drop; it may be sent again";
    return Message::create_error(query_id, REQUEST_ABANDONED, text);
}

void put_abandoned(Queue& queue, const QueryId& query_id, Abandoned what) {
    queue.put(Queue::PRIORITY_LOW, create_abandoned(query_id, what));
}

}  // namespace courier
