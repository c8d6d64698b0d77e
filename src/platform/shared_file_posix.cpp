/*
 * Opens the file with fopen in append mode, so each write lands at the file's current end.
 */
#include "platform/shared_file.h"

namespace courier::platform {

std::FILE* open_shared_append(const std::string& path) { return std::fopen(path.c_str(), "ab"); }

}  // namespace courier::platform
