// The development agent server: TLS listener, handshake, greeting, probes,
// script-driven requests, fault injection and the end report.
#pragma once

#include "options.h"

namespace courier::devserver {

// Runs until the script ends (and its requests are answered), !quit, a signal
// or --exit-after-final; returns the process exit status.
int run_server(const Options& options);

}  // namespace courier::devserver
