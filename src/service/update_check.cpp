#include "service/update_check.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/paths.h"
#include "platform/file_path.h"
#include "platform/process.h"
#include "platform/program_file.h"
#include "platform/signature.h"
#include "service/application.h"
#include "service/json_input.h"

namespace courier {

namespace fs = std::filesystem;

namespace {

// Signature checks run a verifier that may take a while on a large file; they
// run here so the event loop stays responsive.
asio::thread_pool& verify_pool() {
    // Built on first use and shared by all updaters; its single thread runs the signature checks
    // one after another.
    static asio::thread_pool pool(1);
    return pool;
}

// " 1.2.3\r\n" gives begin 1 and end 5, hence the five characters "1.2.3". Text of white space
// alone gives an empty string, which read_version_file reports as an error.
std::string trim_white(std::string_view text) {
    constexpr std::string_view white = " \t\r\n\f\v";
    const auto begin = text.find_first_not_of(white);
    if (begin == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(white);
    return std::string(text.substr(begin, end - begin + 1));
}

// A restart code as a log line shows it: strings without their quotes.
std::string code_text(const nlohmann::json& code) {
    return code.is_string() ? code.get<std::string>() : code.dump();
}

// Updater::run is a member coroutine and keeps only a bare pointer to its object. Taking the
// shared_ptr by value stores it in this coroutine's frame, so the updater lives until the attempt
// ends.
asio::awaitable<void> run_attempt(std::shared_ptr<Updater> updater, std::string version) {
    co_await updater->run(std::move(version));
}

}  // namespace

// ---------------------------------------------------------------------------
// Updater

Updater::Updater(std::shared_ptr<tls::Context> ssl_context, const Config& config,
                 std::string app_to_update, https::Limits limits)
    : _ssl_context(std::move(ssl_context)),
      _config(config),
      _app_to_update(std::move(app_to_update)),
      _logger(logging::get_logger("updater")),
      _limits(limits) {}

bool Updater::is_safe_version_text(std::string_view text) {
    // The loop below accepts single dots, so ".." needs its own test: "1.2-rc_1" passes, "1..2"
    // does not. Slashes and backslashes fail in the loop, which keeps the text from adding a
    // folder to the path.
    if (text.empty() || text.find("..") != std::string_view::npos) return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::vector<std::string> Updater::installer_arguments(const std::string& log_path) {
    // Very silent, and no message box either (nobody could answer one in the services'
    // session); never a restart of the machine (the installer stops the service before it
    // replaces files, so none is needed); no "this will install" question; running
    // programs left alone; the install log in the data folder.
    return {"/VERYSILENT", "/SUPPRESSMSGBOXES",    "/NORESTART",
            "/SP-",        "/NOCLOSEAPPLICATIONS", "/LOG=" + log_path};
}

// For "agent" and "1.4.0" this is "agent_update_1.4.0.exe". The same name serves for the download
// URL and the local file.
std::string Updater::_get_update_filename(const std::string& version_str) const {
    return _app_to_update + "_update_" + version_str + ".exe";
}

std::string Updater::_get_download_url(const std::string& version_str) const {
    return _config.get_update_url() + "/" + _get_update_filename(version_str);
}

std::string Updater::_get_install_log_path(const std::string& version_str) const {
    return platform::join_path(_config.get_config_path(),
                               _app_to_update + "_install_" + version_str + ".log");
}

asio::awaitable<void> Updater::run(std::string new_version) {
    _logger.debug("starting to update {} to version {}", _app_to_update, new_version);
    if (!is_safe_version_text(new_version)) {
        _logger.error("not updating {}: version text '{}' is not usable in a file name",
                      _app_to_update, new_version);
        co_return;
    }
    const std::string url = _get_download_url(new_version);
    // Arguments are bound before co_await (g++ 12 destroys some temporaries twice).
    auto downloading = _download_installer(url, new_version);
    const auto downloaded = co_await std::move(downloading);
    if (!downloaded) co_return;
    const std::string installer = *downloaded;

    auto verifier = platform::signature_verifier();
    const std::string ca_bundle = _config.get_ca_bundle_path();
    auto verify = [verifier, installer, ca_bundle]() -> asio::awaitable<platform::SignatureCheck> {
        co_return verifier(installer, ca_bundle);
    };
    auto verifying = asio::co_spawn(verify_pool(), std::move(verify), asio::use_awaitable);
    const platform::SignatureCheck check = co_await std::move(verifying);
    if (!check.trusted) {
        _installer_file.reset();
        std::error_code ec;
        fs::remove(platform::path_from_utf8(installer), ec);
        if (ec) {
            _logger.error("installer {} has no valid signature ({}); deleting it failed: {}",
                          installer, check.detail, ec.message());
        } else {
            _logger.error("installer {} has no valid signature ({}); deleted", installer,
                          check.detail);
        }
        co_return;
    }

    const std::string log_path = _get_install_log_path(new_version);
    const auto args = installer_arguments(log_path);
    platform::process_starter()(installer, args);
    if (_install_tracker) _install_tracker->started(_app_to_update, log_path);
    _installer_file.reset();
    _logger.info("executed {}, args: {}", installer, args);
}

asio::awaitable<std::optional<std::string>> Updater::_download_installer(std::string url,
                                                                         std::string version_str) {
    const std::string target =
        platform::join_path(_config.get_config_path(), _get_update_filename(version_str));
    // A file left by an earlier attempt goes first; failing to delete it is an error.
    if (fs::is_regular_file(platform::path_from_utf8(target)))
        fs::remove(platform::path_from_utf8(target));

    // Created new and held from here until the installer has started (or the
    // attempt ends), so that what runs is what was downloaded and verified.
    std::unique_ptr<platform::ProgramFile> file;
    try {
        file = std::make_unique<platform::ProgramFile>(target);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::permission_denied) {
            _logger.error("unable to download file {}",
                          fmt::format("{}: {}", target, e.code().message()));
            co_return std::nullopt;
        }
        throw;
    }

    https::BodySink sink = [&file](const char* data, std::size_t size) {
        file->write(data, size);
    };
    auto downloading = https::download(*_ssl_context, url, std::move(sink), _limits);
    const int status = co_await std::move(downloading);
    if (status != 200) {
        _logger.error("received http code {}", status);
        co_return std::nullopt;
    }
    file->finish();
    _installer_file = std::move(file);
    _logger.info("finished download from {} to {}", url, target);
    co_return target;
}

// ---------------------------------------------------------------------------
// UpdateChecker

UpdateChecker::UpdateChecker(BaseApplication& app, const Config& config, asio::io_context& loop,
                             std::string app_to_update)
    : UpdateChecker(app.ssl_context, config, loop, std::move(app_to_update),
                    [&app](std::string name, asio::awaitable<void> task) {
                        app.spawn_task(std::move(name), std::move(task));
                    }) {
    _install_tracker = app.install_tracker;
}

UpdateChecker::UpdateChecker(std::shared_ptr<tls::Context> ssl_context, const Config& config,
                             asio::io_context& loop, std::string app_to_update, TaskSpawner spawner)
    : _config(config),
      _loop(loop),
      _logger(logging::get_logger("update_chk")),
      _ssl_context(std::move(ssl_context)),
      _app_to_update(std::move(app_to_update)),
      _spawner(std::move(spawner)) {}

std::string UpdateChecker::read_version_file(const Config& config, std::string_view app) {
    const std::string path =
        platform::join_path(config.get_program_dir(app), "VERSION_" + std::string(app));
    std::ifstream in(platform::path_from_utf8(path), std::ios::binary);
    if (!in) throw std::runtime_error(fmt::format("cannot read version file {}", path));
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) throw std::runtime_error(fmt::format("cannot read version file {}", path));
    std::string version = trim_white(content.str());
    if (version.empty()) throw std::runtime_error(fmt::format("version file {} is empty", path));
    return version;
}

// Reads the file on each call, so a version installed since the last check is seen without a
// restart of this program.
Version UpdateChecker::get_current_version() const {
    return Version::parse(read_version_file(_config, _app_to_update));
}

nlohmann::json UpdateChecker::get_restart_code() const {
    // Returns a copy made under the lock, because check_update may replace the value on the loop
    // thread meanwhile.
    std::lock_guard lock(_restart_code_mutex);
    return restart_code;
}

void UpdateChecker::do_update(const std::string& version) {
    auto updater = std::make_shared<Updater>(_ssl_context, _config, _app_to_update, _limits);
    updater->set_install_tracker(_install_tracker);
    _spawner("update " + _app_to_update, run_attempt(std::move(updater), version));
}

asio::awaitable<void> UpdateChecker::check_update() {
    const std::string& app = _app_to_update;
    _logger.debug("checking for new version or restart_code for {}", app);
    const std::string url = _config.get_version_url();

    https::Document response;
    try {
        auto fetching = https::get_document(*_ssl_context, url, _limits);
        response = co_await std::move(fetching);
    } catch (const https::HttpsError& e) {
        if (e.proxy.empty()) {
            _logger.info("unable to connect to {}", url);
        } else {
            _logger.info("unable to connect to {} through proxy {}, Error: {}", url, e.proxy,
                         e.proxy_failure);
        }
        co_return;
    }
    if (response.status != 200) {
        _logger.info("got status code {} for url {}", response.status, url);
        co_return;
    }
    const nlohmann::json document = json::parse(response.body);
    _logger.debug("version response string: {}", response.body);

    const nlohmann::json& entry = document.at(app);
    const nlohmann::json& published = entry.at("version");
    if (!published.is_string()) {
        throw std::runtime_error(fmt::format("\"version\" of {} is not a string", app));
    }
    const Version latest = Version::parse(published.get<std::string>());
    const Version running = get_current_version();
    if (is_newer(latest, running)) {
        if (_install_method == platform::UpdateInstall::run_installer) {
            _logger.info("updating {} from version {} to {}", app, running.text(), latest.text());
            do_update(latest.text());
        } else if (_announced_version != latest.text()) {
            _announced_version = latest.text();
            _logger.info(
                "version {} of {} is published (running {}); the package manager installs it",
                latest.text(), app, running.text());
        }
    } else {
        _logger.debug("No new version available for {}. Running {}", app, running.text());
    }

    const nlohmann::json code = entry.at("restart_code");
    bool changed = false;
    {
        std::lock_guard lock(_restart_code_mutex);
        if (restart_code.is_null()) restart_code = code;
        if (code != restart_code) {
            restart_code = code;
            changed = true;
        }
    }
    if (changed) {
        _logger.info("New restart_code {}.", code_text(code));
        Service service(app, platform::service_control_factory(), _restart_timing);
        co_await service.do_restart_async();
    }
}

}  // namespace courier
