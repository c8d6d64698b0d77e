// POSIX has no sharing modes: the file is created with O_EXCL (never through an
// existing file or link) and written through its own descriptor.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/program_file.h"

namespace courier::platform {

namespace {

[[noreturn]] void throw_errno(int err, const std::string& what) {
    // A refusal for lack of permission reads the same as on Windows.
    if (err == EPERM) err = EACCES;
    throw std::system_error(err, std::generic_category(), what);
}

}  // namespace

ProgramFile::ProgramFile(std::string path) : path_(std::move(path)) {
    const int fd =
        ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) throw_errno(errno, "cannot create " + path_);
    native_ = fd;
    writing_ = true;
}

ProgramFile::~ProgramFile() { close(); }

void ProgramFile::check_writing(const char* what) const {
    if (!writing_) throw_errno(EBADF, std::string("cannot ") + what + " " + path_);
}

void ProgramFile::write_native(const char* data, std::size_t size) {
    const int fd = static_cast<int>(native_);
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, "cannot write " + path_);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void ProgramFile::finish() {
    check_writing("finish");
    flush_pending();
    writing_ = false;
}

void ProgramFile::close() noexcept {
    if (native_ == invalid) return;
    ::close(static_cast<int>(native_));
    native_ = invalid;
    writing_ = false;
    pending_.clear();
}

}  // namespace courier::platform
