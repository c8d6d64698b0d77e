/*
 * Starts the agent's update checks, then the monitor status object, which close leaves running:
 * only the destructor stops it.
 */
#include "service/application_monitor.h"

namespace courier::monitor {

Application::Application(const Config& config)
    : BaseApplication(config), _monitor_status(std::make_shared<MonitorStatus>(*this)) {}

Application::~Application() { _monitor_status->stop(); }

void Application::start() {
    _init();
    _init_updater("agent");
    _monitor_status->start();
}

void Application::close() {
    BaseApplication::close();
    shutdown();
}

}  // namespace courier::monitor
