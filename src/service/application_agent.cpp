#include "service/application_agent.h"

namespace courier::agent {

Application::Application(const Config& config) : BaseApplication(config) {}

Application::~Application() = default;

void Application::start() { _init(); }

void Application::close() {
    BaseApplication::close();
    shutdown();
}

}  // namespace courier::agent
