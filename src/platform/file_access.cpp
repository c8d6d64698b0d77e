#include "platform/file_access.h"

namespace courier::platform {

namespace {

// The bits of an access mask that let a user read a file's data.
constexpr std::uint32_t kReadData = 0x0001;         // FILE_READ_DATA
constexpr std::uint32_t kGenericAll = 0x10000000;   // GENERIC_ALL
constexpr std::uint32_t kGenericRead = 0x80000000;  // GENERIC_READ

}  // namespace

bool broad_groups_may_read(const std::vector<AccessEntry>& entries) {
    for (const AccessEntry& e : entries) {
        if (!e.broad_group || e.inherit_only) continue;
        if ((e.mask & (kReadData | kGenericAll | kGenericRead)) == 0) continue;
        return e.allow;
    }
    return false;
}

}  // namespace courier::platform
