// Control of one installed service through the platform's service manager.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/service_control.h"

namespace courier {

// One installed service, resolved by its service name or its display name (in any
// letter case) and kept open for the object's life. Errors of the control calls
// reach the caller as platform::ServiceControlError.
class WService {
  public:
    // Resolves and opens the service; fails when the manager refuses access, no
    // service matches (after printing the message on standard output) or the
    // service cannot be opened.
    explicit WService(std::string service, const platform::ServiceControlFactory& factory =
                                               platform::service_control_factory());

    WService(const WService&) = delete;
    WService& operator=(const WService&) = delete;

    void start();
    void stop();
    // "STOPPED", "STARTING", "STOPPING" or "RUNNING"; nullopt for the paused states.
    std::optional<std::string> status();
    // The id of the service's main process while it runs; nullopt otherwise.
    std::optional<std::int64_t> process_id();
    // Ends the service's process without its orderly close (see ControlledService).
    void end_process();

    // Waits, polling every half second, until the service is in the state fstatus
    // ("STOPPED", "STOPPING", "RUNNING" or "STARTING", any case). Returns "TIMEDOUT"
    // when timeout seconds (whole seconds, at least one poll) pass first; nullopt
    // when the state was reached or fstatus is not one of those texts.
    std::optional<std::string> fetchstatus(std::string fstatus,
                                           std::optional<double> timeout = std::nullopt);
    // Stop, wait for the stop without a limit, start.
    void restart();
    void pause();
    void resume();
    // "boot", "system", "automatic", "manual" or "disabled"; nullopt otherwise.
    std::optional<std::string> infostartup();
    // Sets the start type by one of the texts of infostartup (any case); any other
    // text throws std::invalid_argument and changes nothing.
    void setstartup(std::string startuptype);
    // (service name, display name) of the first enumerated service whose either
    // name equals the name given at construction without regard to case; nullopt
    // after printing the missing-service message.
    std::optional<std::pair<std::string, std::string>> getname();

    const std::string& get_userv() const { return userv; }
    const std::string& get_sserv() const { return sserv; }
    const std::string& get_lserv() const { return lserv; }

  private:
    std::string userv;
    std::unique_ptr<platform::ServiceControl> scmhandle;
    std::string sserv;
    std::string lserv;
    std::unique_ptr<platform::ControlledService> handle;
};

// The state text of a platform state; nullopt for the paused states.
std::optional<std::string> service_state_text(platform::ServiceState state);

}  // namespace courier
