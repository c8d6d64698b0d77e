// Locations on Windows, through the wide API so non-ASCII folder names survive;
// results cross the interface as UTF-8.
#include <windows.h>

#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/paths.h"

namespace courier::platform {

namespace {

[[noreturn]] void throw_last_error(const char* what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
    if (size <= 0) throw_last_error("WideCharToMultiByte");
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

}  // namespace

char path_separator() { return '\\'; }

std::string all_users_profile() {
    const wchar_t* pattern = L"%ALLUSERSPROFILE%";
    std::wstring out(MAX_PATH, L'\0');
    for (;;) {
        DWORD needed =
            ExpandEnvironmentStringsW(pattern, out.data(), static_cast<DWORD>(out.size()));
        if (needed == 0) throw_last_error("ExpandEnvironmentStrings");
        // needed counts the terminating null.
        if (needed <= out.size()) {
            out.resize(needed - 1);
            break;
        }
        out.resize(needed);
    }
    // An unset variable is left as it stands; a folder named after it is no use.
    if (out.empty() || out.front() == L'%') throw std::runtime_error("ALLUSERSPROFILE is not set");
    return narrow(out);
}

std::string executable_dir() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) throw_last_error("GetModuleFileName");
        // A full buffer means the name may have been cut: try again with more room.
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    auto slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) throw std::runtime_error("executable path has no folder");
    // Keep the separator of a drive's root ("C:\"): "C:" alone means the drive's current folder.
    if (slash == 2 && path[1] == L':') ++slash;
    path.resize(slash);
    return narrow(path);
}

}  // namespace courier::platform
