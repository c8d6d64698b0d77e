// Detached start through CreateProcessW: no console, a process group of its own,
// both handles closed at once.
#include <windows.h>

#include <string>
#include <system_error>

#include "platform/process.h"

#include "platform/wide_text_windows.h"

namespace courier::platform {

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
