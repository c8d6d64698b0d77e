// File-system locations of the installed product.
#pragma once

#include <string>
#include <string_view>

namespace courier::platform {

// The platform's path separator: '\\' on Windows, '/' elsewhere.
char path_separator();

// a + separator + b (no normalisation; a trailing separator on a is not doubled).
std::string join_path(std::string_view a, std::string_view b);

// The all-users profile folder: %ALLUSERSPROFILE% expanded on Windows; on POSIX the
// ALLUSERSPROFILE environment variable when set and not empty, else /var/lib.
std::string all_users_profile();

// The product's data folder: the all-users profile, then "Talvero", then "Agent".
std::string data_folder();

// The folder that holds the running executable.
std::string executable_dir();

}  // namespace courier::platform
