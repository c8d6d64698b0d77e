/*
 * Turns a status record into the single final reply to a request, queued at high priority. The
 * lambda holds only a reference, so the StatusServer must outlive the handler.
 */
#include "service/monitor_status_handler.h"

#include "service/json_text.h"

namespace courier {

MonitorStatusHandler::MonitorStatusHandler(StatusServer& status_server)
    : source_([&status_server] { return status_server.get_monitor_status(); }) {}

void MonitorStatusHandler::handle(const MessagePtr& message, Queue& queue) {
    auto record = source_();
    auto reply = message->copy();
    reply->set_is_final(true);
    reply->set_payload_raw(json::dump(record));
    queue.put(Queue::PRIORITY_HIGH, std::move(reply));
}

}  // namespace courier
