#include "service/proxy_setting.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace courier {

namespace {

bool is_none(std::string_view value) {
    std::string v(value);
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v == "none";
}

}  // namespace

std::optional<proxy::Endpoint> proxy_setting(const Config& config,
                                             const std::optional<platform::SystemProxy>& system) {
    const auto configured = config.get_proxy();
    const std::string user = config.get_proxy_user();
    const std::string password = config.get_proxy_password();
    if (user.find(':') != std::string::npos) {
        throw ConfigError("[server] proxy_user: a proxy user name cannot hold a colon");
    }
    if (user.empty() && !password.empty()) {
        throw ConfigError("[server] proxy_password: set without proxy_user");
    }
    proxy::Endpoint endpoint;
    if (configured) {
        if (is_none(*configured)) return std::nullopt;
        try {
            endpoint = proxy::parse_proxy_url(*configured, false);
        } catch (const std::invalid_argument& e) {
            throw ConfigError(fmt::format("[server] proxy: {}", e.what()));
        }
        endpoint.source = "config.ini";
    } else {
        if (!system) return std::nullopt;
        try {
            endpoint = proxy::parse_proxy_url(system->value, system->allow_userinfo, true);
        } catch (const std::invalid_argument& e) {
            // The value itself may hold a password: it is not repeated.
            throw ConfigError(fmt::format("the proxy setting {} cannot be read: {}",
                                          system->source, e.what()));
        }
        endpoint.source = system->source;
        if (endpoint.user.find(':') != std::string::npos) {
            throw ConfigError(fmt::format("the proxy setting {}: a user name cannot hold a colon",
                                          system->source));
        }
    }
    if (!user.empty()) {
        endpoint.user = user;
        endpoint.password = password;
    }
    return endpoint;
}

std::optional<proxy::Endpoint> proxy_setting(const Config& config) {
    return proxy_setting(config, platform::system_proxy());
}

}  // namespace courier
