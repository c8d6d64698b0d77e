#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>

#include <memory>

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
    for (const wchar_t* text : {L"S-1-1-0", L"S-1-5-11", L"S-1-5-32-545"}) {
        PSID sid = nullptr;
        if (!ConvertStringSidToSidW(text, &sid)) return std::nullopt;
        std::unique_ptr<void, LocalFreeDeleter> sid_owner(sid);
        TRUSTEE_W trustee{};
        BuildTrusteeWithSidW(&trustee, sid);
        ACCESS_MASK rights = 0;
        if (GetEffectiveRightsFromAclW(dacl, &trustee, &rights) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        if ((rights & FILE_READ_DATA) != 0) return true;
    }
    return false;
}

}  // namespace courier::platform
