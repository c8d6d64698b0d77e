// Paths from our own text. Every text that names a file in this program is UTF-8; the
// narrow std::filesystem and stream constructors read a narrow text in the ANSI code
// page on Windows, which mangles any folder outside it (C:\Société\...). Every open,
// stat and remove of a file takes its path from here.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace courier::platform {

// The path that the UTF-8 text names: wide on Windows, the same bytes on POSIX.
inline std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The path as UTF-8 text, the inverse of path_from_utf8.
inline std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace courier::platform
