// The file is created with CREATE_NEW and written through a handle that lets
// others read it but not write, rename or delete it. `finish` trades that handle
// for one that only reads and still refuses writers, renames and deletion: the
// program can then be verified and started by its path (both open it for reading
// and share reading) while nothing can change what the path names.
//
// A handle that denies write sharing cannot be opened while a handle with write
// access is open, so the trade goes through a bridge: a read handle that shares
// writing (the writer is still open) and, like every handle here, refuses
// deletion, which keeps the name on this file throughout. Anyone who opens the
// file for writing in the moment between closing the writer and taking the final
// handle makes `finish` fail; anyone who wrote and closed again in that moment
// only changed bytes that the verification then reads.
#include <windows.h>

#include <string>
#include <system_error>
#include <utility>

#include "platform/program_file.h"

#include "platform/wide_text_windows.h"

namespace courier::platform {

namespace {

// The codes callers act on, as portable conditions; the others as they are.
[[noreturn]] void throw_error(DWORD code, const std::string& what) {
    switch (code) {
        case ERROR_ACCESS_DENIED:
            throw std::system_error(std::make_error_code(std::errc::permission_denied), what);
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            throw std::system_error(std::make_error_code(std::errc::file_exists), what);
        case ERROR_SHARING_VIOLATION:
            throw std::system_error(std::make_error_code(std::errc::device_or_resource_busy),
                                    what + " (in use by another process)");
        default:
            throw std::system_error(static_cast<int>(code), std::system_category(), what);
    }
}

[[noreturn]] void throw_last_error(const std::string& what) { throw_error(GetLastError(), what); }

HANDLE as_handle(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

// One owner for the bridge handle of `finish`.
class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

}  // namespace

ProgramFile::ProgramFile(std::string path) : path_(std::move(path)) {
    const std::wstring wide = widen(path_);
    const HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw_last_error("cannot create " + path_);
    native_ = reinterpret_cast<std::intptr_t>(h);
    writing_ = true;
}

ProgramFile::~ProgramFile() { close(); }

void ProgramFile::check_writing(const char* what) const {
    if (!writing_) throw_error(ERROR_INVALID_HANDLE, std::string("cannot ") + what + " " + path_);
}

void ProgramFile::write_native(const char* data, std::size_t size) {
    while (size > 0) {
        const DWORD piece = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(as_handle(native_), data, piece, &written, nullptr)) {
            throw_last_error("cannot write " + path_);
        }
        if (written == 0) throw_error(ERROR_WRITE_FAULT, "cannot write " + path_);
        data += written;
        size -= written;
    }
}

void ProgramFile::finish() {
    check_writing("finish");
    flush_pending();
    Handle bridge(ReOpenFile(as_handle(native_), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             0));
    if (bridge.get() == INVALID_HANDLE_VALUE) throw_last_error("cannot reopen " + path_);
    CloseHandle(as_handle(native_));
    native_ = invalid;
    writing_ = false;
    const HANDLE held = ReOpenFile(bridge.get(), GENERIC_READ, FILE_SHARE_READ, 0);
    if (held == INVALID_HANDLE_VALUE) throw_last_error("cannot hold " + path_);
    native_ = reinterpret_cast<std::intptr_t>(held);
}

void ProgramFile::close() noexcept {
    if (native_ == invalid) return;
    CloseHandle(as_handle(native_));
    native_ = invalid;
    writing_ = false;
    pending_.clear();
}

}  // namespace courier::platform
