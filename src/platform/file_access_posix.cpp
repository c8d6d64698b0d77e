/*
 * Judges by the file's own mode bits, following symbolic links; a failed stat gives nullopt, not
 * false.
 */
#include <sys/stat.h>

#include "platform/file_access.h"

namespace courier::platform {

std::optional<bool> readable_by_everyone(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return (st.st_mode & S_IROTH) != 0;
}

}  // namespace courier::platform
