#include "service/application_monitor.h"

namespace courier::monitor {

Application::Application(const Config& config) : BaseApplication(config) {}

Application::~Application() = default;

void Application::start() { _init(); }

void Application::close() {
    BaseApplication::close();
    shutdown();
}

}  // namespace courier::monitor
