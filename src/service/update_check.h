// One update check of the other program (fetch the version document, compare,
// restart its service when its restart code changes) and one update attempt
// (download, verify and start its installer).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_app/service.h"
#include "platform/program_file.h"
#include "platform/tls.h"
#include "platform/update_install.h"
#include "service/config.h"
#include "service/https_client.h"
#include "service/install_tracker.h"
#include "service/logging_config.h"
#include "service/version_compare.h"

namespace courier {

namespace asio = boost::asio;

class BaseApplication;

class Updater {
public:
    Updater(std::shared_ptr<tls::Context> ssl_context, const Config& config,
            std::string app_to_update, https::Limits limits = {});

    // One attempt: check the version text, download, verify the signature, start
    // the installer detached. Never waits for the installer.
    asio::awaitable<void> run(std::string new_version);

    // The installer's path in the data folder, or nullopt when nothing usable was
    // downloaded (no permission for the file, a status other than 200). The file
    // is created new and stays held by this object (see platform::ProgramFile)
    // until `run` has started or deleted it.
    asio::awaitable<std::optional<std::string>> _download_installer(std::string url,
                                                                    std::string version_str);
    std::string _get_download_url(const std::string& version_str) const;
    std::string _get_update_filename(const std::string& version_str) const;
    std::string _get_install_log_path(const std::string& version_str) const;

    // The installer's file name is built from the version text, so only letters,
    // digits, ".", "-" and "_" pass, and never "..".
    static bool is_safe_version_text(std::string_view text);
    // Told of every installer this attempt starts.
    void set_install_tracker(std::shared_ptr<InstallTracker> tracker) {
        _install_tracker = std::move(tracker);
    }

    // The installer's options: very silent without message boxes, no restart of the
    // machine, no first question, keep running programs, log to log_path.
    static std::vector<std::string> installer_arguments(const std::string& log_path);

private:
    std::shared_ptr<tls::Context> _ssl_context;
    const Config& _config;
    std::string _app_to_update;
    logging::Logger& _logger;
    https::Limits _limits;
    std::shared_ptr<InstallTracker> _install_tracker;
    // The downloaded installer, held from its creation until it has been started.
    std::unique_ptr<platform::ProgramFile> _installer_file;
};

class UpdateChecker {
public:
    // Starts a named task on the loop; the application's spawn_task in the programs.
    using TaskSpawner = std::function<void(std::string name, asio::awaitable<void> task)>;

    UpdateChecker(BaseApplication& app, const Config& config, asio::io_context& loop,
                  std::string app_to_update = "agent");
    // Without an application object (tools and tests).
    UpdateChecker(std::shared_ptr<tls::Context> ssl_context, const Config& config,
                  asio::io_context& loop, std::string app_to_update, TaskSpawner spawner);

    // One check; see docs/update.md. Failures other than the HTTPS client's leave
    // as exceptions for the caller's task report.
    asio::awaitable<void> check_update();
    // Starts an update attempt as a task of its own, neither awaited nor kept.
    void do_update(const std::string& version);
    // The installed version of the application to update.
    Version get_current_version() const;

    // The restart code seen last, null before the first document. Any thread.
    nlohmann::json get_restart_code() const;

    const std::string& app_to_update() const { return _app_to_update; }

    // The installed version text of `app`: its version file's content without
    // surrounding white space. Throws when the file is missing, unreadable or empty.
    static std::string read_version_file(const Config& config, std::string_view app);

    // How a newer version is installed: the platform's way unless set (tests).
    void set_install_method(platform::UpdateInstall method) { _install_method = method; }

    // Told of the installers that the update attempts start (the application's).
    void set_install_tracker(std::shared_ptr<InstallTracker> tracker) {
        _install_tracker = std::move(tracker);
    }

    // Tuning for tests.
    void set_restart_timing(RestartTiming timing) { _restart_timing = timing; }
    void set_limits(https::Limits limits) { _limits = limits; }

private:
    const Config& _config;
    // Not read yet; clang warns about unused private fields.
    [[maybe_unused]] asio::io_context& _loop;
    logging::Logger& _logger;
    std::shared_ptr<tls::Context> _ssl_context;
    std::string _app_to_update;
    TaskSpawner _spawner;
    RestartTiming _restart_timing;
    https::Limits _limits;
    platform::UpdateInstall _install_method = platform::update_install_method();
    std::shared_ptr<InstallTracker> _install_tracker;
    // The newer version last reported as published, under the package manager (loop
    // thread only): each one is reported once.
    std::string _announced_version;

    mutable std::mutex _restart_code_mutex;
    nlohmann::json restart_code;
};

}  // namespace courier
