// Who may read a file, for tools that check an installation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace courier::platform {

// True when every user of the machine may read the file (POSIX: the "other" read bit;
// Windows: Everyone, Authenticated Users or Users granted read in the file's ACL).
// nullopt when the platform cannot tell (the file's rights cannot be read).
std::optional<bool> readable_by_everyone(const std::string& path);

// One entry of a Windows access-control list, as far as the question "may every user
// read this file" needs it.
struct AccessEntry {
    bool allow = false;         // access allowed; false: access denied
    bool broad_group = false;   // for Everyone, Authenticated Users or Users
    bool inherit_only = false;  // applies only to what is created inside a folder
    std::uint32_t mask = 0;     // the rights it names, specific or generic
};

// Whether the entries, read in order as the system's access check reads them, grant
// the right to read a file's data to a user who is only in the broad groups: the first
// entry for such a group that names that right (or generic read or all) decides.
bool broad_groups_may_read(const std::vector<AccessEntry>& entries);

}  // namespace courier::platform
