// A throw-away installation of both programs for end-to-end tests:
//   root/install/ca-bundle.crt, root/install/agent/sqlcourier (+ VERSION_agent),
//   root/install/monitor/courierwatch (+ VERSION_monitor),
//   root/profile/Talvero/Agent/ (the data folder: config.ini, logs).
// The programs are copied, since they find the installation from their own folder.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "test_certs.h"
#include "test_util.h"

namespace courier::test {

class SampleInstall {
public:
    SampleInstall();

    const std::filesystem::path& root() const { return tmp_.path(); }
    std::filesystem::path install_dir() const { return tmp_.path() / "install"; }
    std::filesystem::path profile_dir() const { return tmp_.path() / "profile"; }
    std::filesystem::path data_dir() const { return profile_dir() / "Talvero" / "Agent"; }
    std::filesystem::path config_path() const { return data_dir() / "config.ini"; }
    std::filesystem::path log_path(const std::string& app) const { return data_dir() / (app + ".log"); }
    const TestCerts& certs() const { return certs_; }

    void write_config(const std::string& ini) const;
    std::string read_log(const std::string& app) const;

    // Copies the built program into its program folder (once) and returns its path.
    std::filesystem::path agent_exe();
    std::filesystem::path monitor_exe();

    // Environment for the programs: the all-users profile of this installation.
    std::vector<std::pair<std::string, std::string>> env() const;

private:
    TempDir tmp_;
    TestCerts certs_;
};

}  // namespace courier::test
