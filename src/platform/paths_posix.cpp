/*
 * Takes the POSIX locations from the environment and from /proc.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/paths.h"

namespace courier::platform {

char path_separator() { return '/'; }

std::string all_users_profile() {
    const char* value = std::getenv("ALLUSERSPROFILE");
    // An empty value counts as unset; otherwise data_folder() would start directly under the root.
    if (value && *value) return value;
    return "/var/lib";
}

std::string executable_dir() {
    std::error_code ec;
    // The kernel's link names the running binary, so neither the working directory nor argv[0]
    // matters.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::system_error(ec, "cannot find the running executable");
    return exe.parent_path().string();
}

}  // namespace courier::platform
