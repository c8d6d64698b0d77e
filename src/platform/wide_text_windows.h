// UTF-8 to UTF-16 for the wide Win32 calls. Internal to the *_windows.cpp sources;
// include after <windows.h>.
#pragma once

#include <string>

namespace courier::platform {

inline std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

}  // namespace courier::platform
