// Which proxy, if any, this program's outbound connections go through.
#pragma once

#include <optional>

#include "platform/proxy.h"
#include "platform/system_proxy.h"
#include "service/config.h"

namespace courier {

// [server] proxy of config.ini decides: "none" means direct connections, an
// "http://host:port" that proxy (with proxy_user and proxy_password). Without it,
// the machine's setting (`system`) applies; its own credentials, if any, give way to
// proxy_user and proxy_password. Throws ConfigError naming the setting for a value
// of the wrong form.
std::optional<proxy::Endpoint> proxy_setting(const Config& config,
                                             const std::optional<platform::SystemProxy>& system);

// The same with the machine's setting read now.
std::optional<proxy::Endpoint> proxy_setting(const Config& config);

}  // namespace courier
