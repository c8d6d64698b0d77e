/*
 * Joins paths as plain text, on top of the separator and base folder that each platform supplies.
 */
#include "platform/paths.h"

namespace courier::platform {

std::string join_path(std::string_view a, std::string_view b) {
    std::string out(a);
    const char sep = path_separator();
    // An empty a gets a separator too: "" and "x" give "/x" on POSIX.
    if (out.empty() || out.back() != sep) out.push_back(sep);
    out.append(b);
    return out;
}

std::string data_folder() { return join_path(join_path(all_users_profile(), "Talvero"), "Agent"); }

}  // namespace courier::platform
