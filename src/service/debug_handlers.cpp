#include "service/debug_handlers.h"

#include <memory>
#include <thread>

#include "platform/random_number.h"
#include "service/client.h"
#include "service/json_text.h"
#include "service/logging_config.h"

namespace courier {

// ---- ctrdbg ----

void ControlDebugHandler::handle(const MessagePtr& message, Queue& queue) {
    const auto requested = message->get_payload_value("debug");
    const auto previous = logging::level_name(logging::root_level());
    // Only the boolean switches debug on: 1 or "true" are someone's mistake, and the safe
    // reading of a mistake is the quieter level.
    const bool debug = requested.is_boolean() && requested.get<bool>();
    logging::set_root_level(debug ? logging::Level::Debug : logging::Level::Info);
    const auto current = logging::level_name(logging::root_level());

    json::Writer w;
    w.begin_object();
    w.key("requestedDebug").value(requested);
    w.key("previousLevel").value(previous);
    w.key("newLevel").value(current);
    w.end_object();
    auto reply = message->copy();
    reply->set_payload_raw(std::move(w).str());
    reply->set_is_final(true);

    logging::root().info("Set debug level to {} from {}", current, previous);
    queue.put(Queue::PRIORITY_MED, std::move(reply));
}

// ---- random ----

RandomDataHandler::RandomDataHandler() : logger_(logging::get_logger("random_data")) {}

void RandomDataHandler::handle(const MessagePtr& message, Queue& queue) {
    // A generator per request: handle() runs on several workers at once.
    platform::RandomNumbers numbers(BITS);
    for (int n = 1; n <= REPLIES; ++n) {
        json::Writer w;
        w.begin_object().key("data").value(std::to_string(n) + "-" + numbers.next_decimal());
        w.end_object();
        auto reply = message->copy();
        reply->set_payload_raw(std::move(w).str());
        queue.put(Queue::PRIORITY_LOW, std::move(reply));
    }
    queue.put(Queue::PRIORITY_LOW, std::make_shared<Message>(message->get_query_id(), true));
}

// ---- force_resume ----

ForceResumeHandler::ForceResumeHandler(Client& client)
    : ForceResumeHandler(
          [&client] {
              // Both belong to the loop thread; wait for each so that reply 7 is queued
              // only once the link has been restarted.
              client.post_disconnect().get();
              client.post_start().get();
          },
          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }) {}

ForceResumeHandler::ForceResumeHandler(Restart restart, Pause pause)
    : restart_(std::move(restart)),
      pause_(std::move(pause)),
      logger_(logging::get_logger("force_resume")) {}

void ForceResumeHandler::handle(const MessagePtr& message, Queue& queue) {
    for (int n = 0; n <= 9; ++n) {
        json::Writer w;
        w.begin_object().key("id").value(n).end_object();
        auto reply = message->copy();
        reply->set_payload_raw(std::move(w).str());
        if (n == 2) pause_(PAUSE);
        if (n == 7) restart_();
        if (n == 9) reply->set_is_final(true);
        queue.put(Queue::PRIORITY_LOW, std::move(reply));
    }
}

}  // namespace courier
