// The product's service of one application ("agent", "monitor"), with "not
// installed" in place of every failure to find or open it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "config_app/service_manager.h"
#include "platform/service_control.h"

namespace courier {

namespace asio = boost::asio;

// A restart's wait for the stop or the start ran out.
class ServiceTimeoutError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// How a restart waits for each state: polls poll_period apart, giving up once
// limit has passed.
struct RestartTiming {
    std::chrono::milliseconds poll_period{std::chrono::seconds(1)};
    std::chrono::milliseconds limit{std::chrono::seconds(120)};
};

class Service {
  public:
    // The service "VARN" + the application name in title case, resolved now and
    // never again. Never fails: a service that cannot be found or opened is not
    // installed.
    explicit Service(
        std::string_view service_name,
        const platform::ServiceControlFactory& factory = platform::service_control_factory(),
        RestartTiming timing = {});

    // "VARN" followed by the application name in title case: "agent" -> "VARNAgent".
    static std::string windows_service_name(std::string_view app_name);

    bool exists() const { return service != nullptr; }
    bool is_running();
    bool is_stopped();
    // "Not installed", a state text of WService::status, or nullopt for the
    // paused states.
    std::optional<std::string> get_status();
    // The id of the service's main process while it runs; nullopt when it does not
    // run, is not installed or the platform does not tell. Control errors reach the
    // caller.
    std::optional<std::int64_t> get_process_id();
    void do_stop();
    void do_start();

    // Stops the service when it runs, waits until it is stopped, starts it and
    // waits until it runs, blocking the calling thread. Returns at once when not
    // installed. When the stop wait reaches the limit, the service's process is
    // ended and the stop waited for once more. Control errors reach the caller; a
    // wait that reaches the limit otherwise throws ServiceTimeoutError.
    void do_restart();
    // The same restart for the event loop: the waits are timers, and the
    // service-control calls run on a helper thread so the loop is never blocked.
    asio::awaitable<void> do_restart_async();

  private:
    std::unique_ptr<WService> service;
    RestartTiming _timing;
};

}  // namespace courier
