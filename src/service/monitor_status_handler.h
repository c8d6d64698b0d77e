// "monitor_status": relays the monitor's status record, fetched through the local
// status endpoint.
#pragma once

#include <functional>
#include <string>

#include "service/request_handlers.h"
#include "service/status_server.h"

namespace courier {

class MonitorStatusHandler : public BaseHandler {
public:
    // Returns the monitor's record, or the time-out record; may block for seconds.
    using Source = std::function<StatusRecord()>;

    explicit MonitorStatusHandler(StatusServer& status_server);
    explicit MonitorStatusHandler(Source source) : source_(std::move(source)) {}

    std::string method() const override { return "monitor_status"; }
    void handle(const MessagePtr& message, Queue& queue) override;

private:
    Source source_;
};

}  // namespace courier
