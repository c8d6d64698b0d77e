#include <windows.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "platform/local_text.h"

namespace courier::platform {

std::string local_text_encoding() { return "ANSI code page " + std::to_string(GetACP()); }

std::string local_text_to_utf8(std::string bytes) {
    if (bytes.empty()) return bytes;
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::length_error("text file too large");
    const int size = static_cast<int>(bytes.size());
    // Every byte of a single-byte code page maps to some character; a multi-byte one
    // (932, 936, ...) may hold sequences it cannot map, which then stay visible as U+FFFD
    // and later fail the caller's checks instead of vanishing.
    const int wide_size = MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, nullptr, 0);
    if (wide_size <= 0) throw std::runtime_error("text is not in the ANSI code page");
    std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, wide.data(), wide_size);
    const int out_size =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, nullptr, 0, nullptr, nullptr);
    if (out_size <= 0) throw std::runtime_error("text cannot be written as UTF-8");
    std::string out(static_cast<std::size_t>(out_size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, out.data(), out_size, nullptr,
                        nullptr);
    return out;
}

}  // namespace courier::platform
