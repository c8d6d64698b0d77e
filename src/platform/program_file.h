// A program file that this process writes (a download), then verifies and starts;
// also any other file that must be created new and never written through what is
// already at its path (the support bundle's archive).
// The file is held open from its creation until it is closed, so that the program
// that runs is the file that was written and verified:
//   - it is created new: a file, link or anything else already at the path makes
//     the creation fail instead of being written through;
//   - Windows: while writing, others may read it but not write, rename or delete it;
//     after `finish` this object holds it for reading only, and still nobody may
//     write, rename or delete it, until `close` or destruction. Verifying and
//     starting it by its path in that time reach exactly these bytes.
//   - POSIX has no sharing modes: the file is created with O_EXCL and written
//     through its own descriptor, which stays open until `close`; nothing keeps
//     other writers out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace courier::platform {

class ProgramFile {
public:
    // Creates `path`, which must not exist, and opens it for writing. Throws
    // std::system_error; a refusal for lack of permission has the code
    // std::errc::permission_denied and an existing file std::errc::file_exists,
    // on every platform.
    explicit ProgramFile(std::string path);
    ~ProgramFile();
    ProgramFile(const ProgramFile&) = delete;
    ProgramFile& operator=(const ProgramFile&) = delete;

    // Appends bytes. Throws std::system_error. Only before `finish`.
    void write(const char* data, std::size_t size);
    // Writing is over: everything written is in the file, and from now on the file
    // is held for reading only (Windows: still refusing writers, renames and
    // deletion). Throws std::system_error, for example when another process has
    // managed to open the file for writing meanwhile.
    void finish();
    // Lets the file go (it stays on disk). Without `finish` before it, the last
    // bytes written may be missing from the file. Safe to call more than once.
    void close() noexcept;

    const std::string& path() const { return path_; }
    bool is_open() const { return native_ != invalid; }

private:
    static constexpr std::intptr_t invalid = -1;

    void check_writing(const char* what) const;
    void flush_pending();
    void write_native(const char* data, std::size_t size);

    std::string path_;
    // Bytes written but not yet handed to the system.
    std::string pending_;
    // A file descriptor (POSIX) or a HANDLE (Windows); invalid when closed.
    std::intptr_t native_ = invalid;
    bool writing_ = false;
};

}  // namespace courier::platform
