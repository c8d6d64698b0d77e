// The monitor program's application.
#pragma once

#include "service/application.h"

namespace courier::monitor {

class Application : public BaseApplication {
public:
    explicit Application(const Config& config);
    ~Application() override;

    std::string_view app_name() const override { return "monitor"; }
    void start() override;
    void close() override;
};

}  // namespace courier::monitor
