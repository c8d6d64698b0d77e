// Who may read a file, for tools that check an installation.
#pragma once

#include <optional>
#include <string>

namespace courier::platform {

// True when every user of the machine may read the file (POSIX: the "other" read bit;
// Windows: Everyone, Authenticated Users or Users granted read in the file's ACL).
// nullopt when the platform cannot tell (the file's rights cannot be read).
std::optional<bool> readable_by_everyone(const std::string& path);

}  // namespace courier::platform
