// The agent program's application.
#pragma once

#include "service/application.h"

namespace courier::agent {

class Application : public BaseApplication {
public:
    explicit Application(const Config& config);
    ~Application() override;

    std::string_view app_name() const override { return "agent"; }
    void start() override;
    void close() override;
};

}  // namespace courier::agent
