// The monitor program's application: the agent's update checks, its watchdog and the
// answers to the agent's monitor-status requests.
#pragma once

#include <memory>

#include "service/application.h"
#include "service/monitor_status.h"

namespace courier::monitor {

class Application : public BaseApplication {
  public:
    explicit Application(const Config& config);
    // Lets go of the monitor's threads; they end with the process.
    ~Application() override;

    std::string_view app_name() const override { return "monitor"; }
    void start() override;
    void close() override;

  private:
    std::shared_ptr<MonitorStatus> _monitor_status;
};

}  // namespace courier::monitor
