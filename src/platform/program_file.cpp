#include "platform/program_file.h"

#include <algorithm>

namespace courier::platform {

namespace {
// Download pieces are small (1 KiB); they reach the file in blocks of this size.
constexpr std::size_t block_size = 64 * 1024;
}  // namespace

void ProgramFile::write(const char* data, std::size_t size) {
    check_writing("write");
    if (pending_.size() + size > block_size) {
        flush_pending();
        if (size >= block_size) {
            write_native(data, size);
            return;
        }
    }
    pending_.append(data, size);
}

void ProgramFile::flush_pending() {
    if (pending_.empty()) return;
    write_native(pending_.data(), pending_.size());
    pending_.clear();
}

}  // namespace courier::platform
