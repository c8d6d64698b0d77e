// The final reply of a request that a handler gave up because the link to the server
// dropped while it ran (the queue's closed flag). Without it the server would wait for
// ever: the replies already queued go out on the next link, and then nothing.
#pragma once

#include "service/message.h"
#include "service/response_queue.h"

namespace courier {

// What was given up, for the reply's text.
enum class Abandoned {
    request,         // nothing of it is kept
    not_committed,   // an UPDATE: its work was rolled back
};

// The REQUEST_ABANDONED error reply for `query_id` (final).
MessagePtr create_abandoned(const QueryId& query_id, Abandoned what = Abandoned::request);

// Puts that reply at low priority, so that it leaves after every reply the request has
// queued already; it goes out on the next link like them.
void put_abandoned(Queue& queue, const QueryId& query_id, Abandoned what = Abandoned::request);

}  // namespace courier
