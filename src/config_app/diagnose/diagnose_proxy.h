// The outbound proxy step of the agent-server checks: between name resolution and
// TLS, whether the proxy opens a tunnel to the server, and if not, why in words.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "config_app/diagnose/diagnose.h"
#include "platform/proxy.h"
#include "platform/tls.h"

namespace courier::diagnose {

enum class Route {
    direct,  // no proxy applies: the direct TCP check follows
    tunnel,  // the proxy opened a tunnel: TLS follows through it
    failed,  // no tunnel: the later steps are skipped
};

struct ProxyCheck {
    Route route = Route::direct;
    Result result;
};

// Opens one tunnel to host:port through `proxy` (none: nothing to check) within
// `limit`, then closes it.
ProxyCheck check_proxy(const std::optional<proxy::Endpoint>& proxy, const std::string& host,
                       const std::string& port, std::chrono::milliseconds limit);

// What a refused tunnel means and what to do, as a failed check.
Result proxy_failure(const proxy::ProxyError& error);

// For a certificate issued by a CA outside the bundle: the words that say something
// on the path may be inspecting TLS, naming the issuer. Empty for other failures.
std::string inspection_hint(const tls::Failure& failure);

}  // namespace courier::diagnose
