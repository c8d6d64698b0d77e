// Files that other programs must be able to use while this process writes them.
#pragma once

#include <cstdio>
#include <string>

namespace courier::platform {

// Opens (creating when absent) a file for appending in binary mode, so that others can
// read, copy, rename and delete it while it stays open: on Windows with read, write and
// delete sharing (a plain fopen denies the delete an administrator's rotation needs);
// on POSIX every open file allows that anyway. Returns nullptr with errno set on failure.
std::FILE* open_shared_append(const std::string& path);

}  // namespace courier::platform
