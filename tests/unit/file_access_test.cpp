// Whether an access-control list lets every user read a file: the entries are read in
// order, the first one for a broad group that names a read right decides.
#include "platform/file_access.h"

#include <gtest/gtest.h>

#include <vector>

namespace courier::platform {
namespace {

constexpr std::uint32_t kReadData = 0x0001;
constexpr std::uint32_t kWriteData = 0x0002;
constexpr std::uint32_t kFullControl = 0x001f01ff;
// The low byte 0xa9 has bit 0x0001 set, so this mask names the read right, as kFullControl does
// with 0xff.
constexpr std::uint32_t kReadExecute = 0x001200a9;
// Neither generic mask contains the 0x0001 bit, so testing for kReadData alone would miss them;
// the table has a row for each.
constexpr std::uint32_t kGenericRead = 0x80000000;
constexpr std::uint32_t kGenericAll = 0x10000000;

// The argument order differs from the entry's fields: the leading true marks an allow, and the
// mask goes last.
AccessEntry allow(bool broad, std::uint32_t mask, bool inherit_only = false) {
    return {true, broad, inherit_only, mask};
}
AccessEntry deny(bool broad, std::uint32_t mask) { return {false, broad, false, mask}; }

// Order decides between conflicting entries: deny read then allow gives false, allow read then
// deny gives true. Entries for narrow accounts, inherit-only entries and masks without a read
// right are passed over, and if nothing decides, the answer is false.
TEST(BroadGroupsMayRead, TheFirstEntryNamingReadForABroadGroupDecides) {
    struct Case {
        const char* name;
        std::vector<AccessEntry> entries;
        bool readable;
    };
    const Case cases[] = {
        {"no entries at all", {}, false},
        {"owner and administrators only (the installer's icacls lines)",
         {allow(false, kFullControl), allow(false, kFullControl)},
         false},
        {"Users read and execute (inherited from Program Files)",
         {allow(false, kFullControl), allow(true, kReadExecute)},
         true},
        {"Everyone full control", {allow(true, kFullControl)}, true},
        {"generic read", {allow(true, kGenericRead)}, true},
        {"generic all", {allow(true, kGenericAll)}, true},
        {"write only for a broad group", {allow(true, kWriteData)}, false},
        {"a deny before the allow wins", {deny(true, kReadData), allow(true, kReadExecute)}, false},
        {"an allow before a deny wins", {allow(true, kReadData), deny(true, kReadData)}, true},
        {"a deny of write only does not stop the read",
         {deny(true, kWriteData), allow(true, kReadExecute)},
         true},
        {"an inherit-only entry applies to the folder's children only",
         {allow(true, kGenericRead, true)},
         false},
        {"a deny for a single account does not stop the broad groups",
         {deny(false, kReadData), allow(true, kReadData)},
         true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(broad_groups_may_read(c.entries), c.readable) << c.name;
    }
}

}  // namespace
}  // namespace courier::platform
