// The machine's own proxy setting for outbound HTTPS, used when config.ini names
// none: on POSIX the https_proxy / HTTPS_PROXY environment variables, on Windows
// the machine-wide WinHTTP setting (the one `netsh winhttp set proxy` writes).
#pragma once

#include <optional>
#include <string>

namespace courier::platform {

struct SystemProxy {
    std::string value;   // as the setting holds it ("http://host:port", "host:port")
    std::string source;  // "https_proxy", "HTTPS_PROXY", "WinHTTP"
    // Whether the value may carry "user:password@" (the environment's convention).
    bool allow_userinfo = false;
};

// Absent when the machine sets no proxy (or only one for plain HTTP).
std::optional<SystemProxy> system_proxy();

}  // namespace courier::platform
