// WinHttpGetDefaultProxyConfiguration reads the machine's WinHTTP setting (the
// registry value that `netsh winhttp set proxy` writes); it is what services use.
#include <windows.h>
#include <winhttp.h>

#include "platform/proxy.h"
#include "platform/system_proxy.h"

namespace courier::platform {

namespace {

// Passing -1 as the length makes the count include the terminating null, so "abc" gives n = 4 and
// the result is resized to 3. A count of 1 is an empty text and 0 a failed conversion; both give
// an empty string.
std::string narrow_text(const wchar_t* text) {
    if (text == nullptr || *text == L'\0') return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

}  // namespace

std::optional<SystemProxy> system_proxy() {
    WINHTTP_PROXY_INFO info = {};
    if (!WinHttpGetDefaultProxyConfiguration(&info)) return std::nullopt;
    const std::string list = narrow_text(info.lpszProxy);
    const bool named = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    // Both strings belong to the caller of the WinHTTP function. They are freed only after the
    // list has been copied, and before the returns below, so that no exit leaks them.
    if (info.lpszProxy != nullptr) GlobalFree(info.lpszProxy);
    if (info.lpszProxyBypass != nullptr) GlobalFree(info.lpszProxyBypass);
    if (!named) return std::nullopt;
    auto entry = proxy::https_entry_of_proxy_list(list);
    if (!entry) return std::nullopt;
    // No "user:password@" is accepted from this source.
    return SystemProxy{*entry, "WinHTTP", false};
}

}  // namespace courier::platform
