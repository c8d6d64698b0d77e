#include "platform/update_install.h"

namespace courier::platform {

// The published installers are Windows programs: they could not run here, and
// packages are installed and upgraded by the system's package manager.
UpdateInstall update_install_method() { return UpdateInstall::package_manager; }

}  // namespace courier::platform
