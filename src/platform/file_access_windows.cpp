#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "platform/file_access.h"
#include "platform/wide_text_windows.h"

namespace courier::platform {

namespace {

struct LocalFreeDeleter {
    void operator()(void* p) const { LocalFree(p); }
};

}  // namespace

std::optional<bool> readable_by_everyone(const std::string& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const std::wstring wpath = widen(path);
    if (GetNamedSecurityInfoW(wpath.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::unique_ptr<void, LocalFreeDeleter> owner(sd);
    // No DACL at all grants everyone everything.
    if (dacl == nullptr) return true;

    // Everyone, Authenticated Users, Users.
    std::vector<std::unique_ptr<void, LocalFreeDeleter>> broad;
    for (const wchar_t* text : {L"S-1-1-0", L"S-1-5-11", L"S-1-5-32-545"}) {
        PSID sid = nullptr;
        if (!ConvertStringSidToSidW(text, &sid)) return std::nullopt;
        broad.emplace_back(sid);
    }
    // The entries are read here rather than through GetEffectiveRightsFromAcl, which
    // ignores generic rights and is a stub under Wine.
    ACL_SIZE_INFORMATION size{};
    if (!GetAclInformation(dacl, &size, sizeof size, AclSizeInformation)) return std::nullopt;
    std::vector<AccessEntry> entries;
    for (DWORD i = 0; i < size.AceCount; ++i) {
        void* raw = nullptr;
        if (!GetAce(dacl, i, &raw)) return std::nullopt;
        const auto* header = static_cast<const ACE_HEADER*>(raw);
        PSID sid = nullptr;
        AccessEntry entry;
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
            entry.allow = true;
            entry.mask = ace->Mask;
            sid = &ace->SidStart;
        } else if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
            auto* ace = static_cast<ACCESS_DENIED_ACE*>(raw);
            entry.mask = ace->Mask;
            sid = &ace->SidStart;
        } else {
            continue;  // object and conditional entries do not apply to plain files
        }
        entry.inherit_only = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
        for (const auto& group : broad)
            entry.broad_group = entry.broad_group || EqualSid(sid, group.get());
        entries.push_back(entry);
    }
    return broad_groups_may_read(entries);
}

}  // namespace courier::platform
