/*
 * Lays out a temporary installation with certificates, version files and an empty data folder. The
 * constructor does this before anything else can be used; the programs are copied in only when a
 * test first asks for their path, and env() points them at this profile folder.
 */
#include "sample_install.h"

namespace courier::test {

namespace fs = std::filesystem;

SampleInstall::SampleInstall() {
    certs_ = make_test_certs(tmp_.path() / "certs");
    fs::create_directories(install_dir() / "agent");
    fs::create_directories(install_dir() / "monitor");
    fs::create_directories(data_dir());
    fs::copy_file(certs_.ca_cert, install_dir() / "ca-bundle.crt");
    write_file(install_dir() / "agent" / "VERSION_agent", "1.0.0\n");
    write_file(install_dir() / "monitor" / "VERSION_monitor", "1.0.0\n");
}

void SampleInstall::write_config(const std::string& ini) const { write_file(config_path(), ini); }

std::string SampleInstall::read_log(const std::string& app) const { return read_file(log_path(app)); }

static fs::path install_program(const fs::path& dir, const std::string& name) {
    fs::path target = dir / name;
    // A repeated call must not copy again, since copy_file fails on an existing target.
    if (!fs::exists(target)) {
        fs::copy_file(fs::path(COURIER_BIN_DIR) / name, target);
    }
    return target;
}

fs::path SampleInstall::agent_exe() { return install_program(install_dir() / "agent", "sqlcourier"); }

fs::path SampleInstall::monitor_exe() {
    return install_program(install_dir() / "monitor", "courierwatch");
}

std::vector<std::pair<std::string, std::string>> SampleInstall::env() const {
    return {{"ALLUSERSPROFILE", profile_dir().string()}};
}

}  // namespace courier::test
