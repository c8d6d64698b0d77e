#include <windows.h>

#include <system_error>

#include "platform/file_read.h"
#include "platform/wide_text_windows.h"

namespace courier::platform {

namespace {

std::string reason(DWORD error) {
    return std::system_category().message(static_cast<int>(error));
}

}  // namespace

FileBytes read_file_bytes(const std::string& path, std::size_t max_size) {
    FileBytes result;
    const std::wstring wide = widen(path);
    // Others may go on reading, writing, renaming and deleting it while we read.
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        result.error = reason(error);
        switch (error) {
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
                result.outcome = ReadOutcome::Missing;
                break;
            case ERROR_SHARING_VIOLATION:
            case ERROR_LOCK_VIOLATION:
                result.outcome = ReadOutcome::Busy;
                break;
            case ERROR_ACCESS_DENIED: {
                // A folder of that name refuses the open the same way.
                const DWORD attributes = GetFileAttributesW(wide.c_str());
                if (attributes != INVALID_FILE_ATTRIBUTES &&
                    (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                    result.outcome = ReadOutcome::Missing;
                    result.error = "a folder, not a file";
                } else {
                    result.outcome = ReadOutcome::Failed;
                }
                break;
            }
            default:
                result.outcome = ReadOutcome::Failed;
        }
        return result;
    }
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
            const DWORD error = GetLastError();
            CloseHandle(file);
            result.bytes.clear();
            result.outcome =
                error == ERROR_LOCK_VIOLATION ? ReadOutcome::Busy : ReadOutcome::Failed;
            result.error = reason(error);
            return result;
        }
        if (n == 0) break;
        if (result.bytes.size() + n > max_size) {
            CloseHandle(file);
            result.bytes.clear();
            result.error = "the file is too large";
            return result;
        }
        result.bytes.append(buffer, n);
    }
    CloseHandle(file);
    result.outcome = ReadOutcome::Read;
    return result;
}

}  // namespace courier::platform
