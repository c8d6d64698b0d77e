#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_read.h"

namespace courier::platform {

FileBytes read_file_bytes(const std::string& path, std::size_t max_size) {
    FileBytes result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        result.outcome =
            error == ENOENT || error == ENOTDIR ? ReadOutcome::Missing : ReadOutcome::Failed;
        result.error = std::strerror(error);
        return result;
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        result.outcome = ReadOutcome::Missing;
        result.error = "a folder, not a file";
        return result;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            result.error = std::strerror(errno);
            ::close(fd);
            return result;
        }
        if (n == 0) break;
        if (result.bytes.size() + static_cast<std::size_t>(n) > max_size) {
            result.error = "the file is too large";
            result.bytes.clear();
            ::close(fd);
            return result;
        }
        result.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    result.outcome = ReadOutcome::Read;
    return result;
}

}  // namespace courier::platform
