// How a newer published version of the other program is put in place on this
// platform: by downloading and starting its installer (Windows, where the installers
// are Windows programs), or by leaving it to the system's package manager (elsewhere).
#pragma once

namespace courier::platform {

enum class UpdateInstall {
    // Download, verify and start the published installer.
    run_installer,
    // Download nothing; the package manager installs new versions.
    package_manager,
};

UpdateInstall update_install_method();

}  // namespace courier::platform
