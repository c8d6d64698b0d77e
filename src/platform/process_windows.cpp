// Detached start through CreateProcessW: no console, a process group of its own,
// both handles closed at once.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>
#include <system_error>

#include "platform/process.h"

namespace courier::platform {

namespace {

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

}  // namespace

void start_detached_process(const std::string& program, const std::vector<std::string>& args) {
    const std::wstring application = widen(program);
    // CreateProcessW may write into the command line, so it gets its own buffer.
    std::wstring command_line = widen(windows_command_line(program, args));

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    const BOOL ok = CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr,
                                   FALSE, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr,
                                   nullptr, &startup, &info);
    if (!ok) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "cannot start " + program);
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

}  // namespace courier::platform
