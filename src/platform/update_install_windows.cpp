/*
 * Tells callers on Windows to update by running the published installer.
 */
#include "platform/update_install.h"

namespace courier::platform {

UpdateInstall update_install_method() { return UpdateInstall::run_installer; }

}  // namespace courier::platform
