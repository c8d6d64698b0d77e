#include <cstdlib>

#include "platform/system_proxy.h"

namespace courier::platform {

std::optional<SystemProxy> system_proxy() {
    // The lower-case name first, as the tools that read these conventionally do.
    for (const char* name : {"https_proxy", "HTTPS_PROXY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return SystemProxy{value, name, true};
    }
    return std::nullopt;
}

}  // namespace courier::platform
