#include "platform/process_info.h"

#include <windows.h>
// After windows.h.
#include <psapi.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>
#include <system_error>

namespace courier::platform {
namespace {

// Must be called right after the failed call: another system call in between may overwrite the
// error code.
[[noreturn]] void throw_last_error(const char* what) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

double filetime_seconds(const FILETIME& ft) {
    ULARGE_INTEGER v;
    v.LowPart = ft.dwLowDateTime;
    v.HighPart = ft.dwHighDateTime;
    return static_cast<double>(v.QuadPart) / 1e7;  // 100-nanosecond units
}

std::string to_utf8(const wchar_t* text, int length) {
    // The conversion call rejects a length of 0 and takes -1 to mean null-terminated text, so
    // neither gets that far.
    if (length <= 0) return {};
    // The first call only measures. As the length is given explicitly, the size includes no
    // terminating null.
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (n <= 0) throw_last_error("WideCharToMultiByte");
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
    return out;
}

// The marketing name of a release, from its version numbers and product type.
std::string release_name(const OSVERSIONINFOEXW& v) {
    const bool server = v.wProductType != VER_NT_WORKSTATION;
    const DWORD major = v.dwMajorVersion, minor = v.dwMinorVersion, build = v.dwBuildNumber;
    if (major == 10 && minor == 0) {
        // Windows 11 still reports version 10.0, so only the build number tells it from 10: 19045
        // gives "10", 22631 gives "11".
        if (!server) return build >= 22000 ? "11" : "10";
        // The thresholds must stay in descending order, as the first that fits wins: build 17763
        // fails the first test and gives "2019Server".
        if (build >= 20348) return "2022Server";
        if (build >= 17763) return "2019Server";
        return "2016Server";
    }
    if (major == 6) {
        switch (minor) {
            case 3:
                return server ? "2012ServerR2" : "8.1";
            case 2:
                return server ? "2012Server" : "8";
            case 1:
                return server ? "2008ServerR2" : "7";
            case 0:
                return server ? "2008Server" : "Vista";
            default:
                break;
        }
    }
    // Versions without a name here are reported by number, such as "6.4".
    return std::to_string(major) + "." + std::to_string(minor);
}

}  // namespace

struct ProcessInfo::Impl {
    DWORD pid = 0;
    HANDLE process = nullptr;
};

ProcessInfo::ProcessInfo() : impl_(std::make_unique<Impl>()) {
    impl_->pid = ::GetCurrentProcessId();
    impl_->process = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, impl_->pid);
    // When this throws, the destructor does not run; there is no handle to close, and impl_ frees
    // itself.
    if (impl_->process == nullptr) throw_last_error("OpenProcess");
}

ProcessInfo::~ProcessInfo() {
    if (impl_ && impl_->process != nullptr) ::CloseHandle(impl_->process);
}

std::int64_t ProcessInfo::pid() const { return impl_->pid; }

std::int64_t ProcessInfo::unique_set_size() const {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    // The size tells the call that it gets the extended structure, the one that has PrivateUsage.
    counters.cb = sizeof counters;
    if (!::GetProcessMemoryInfo(
            impl_->process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters))
        throw_last_error("GetProcessMemoryInfo");
    return static_cast<std::int64_t>(counters.PrivateUsage);
}

namespace {

// The process's own threads, one after the other, through the kernel's NtGetNextThread:
// a snapshot of every thread of the machine (Toolhelp) costs in proportion to the
// machine's threads and runs while the status report is built. 0 when the call is
// missing or refused.
std::int64_t count_threads(HANDLE process) {
    using NtGetNextThreadFn = LONG(NTAPI*)(HANDLE, HANDLE, ACCESS_MASK, ULONG, ULONG, PHANDLE);
    static const auto next_thread = reinterpret_cast<NtGetNextThreadFn>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtGetNextThread")));
    if (next_thread == nullptr) return 0;
    std::int64_t threads = 0;
    HANDLE thread = nullptr;
    for (;;) {
        HANDLE next = nullptr;
        const LONG status = next_thread(process, thread, THREAD_QUERY_LIMITED_INFORMATION, 0, 0,
                                        &next);
        if (thread != nullptr) ::CloseHandle(thread);
        if (status < 0) break;  // STATUS_NO_MORE_ENTRIES, or a refusal
        thread = next;
        ++threads;
    }
    return threads;
}

}  // namespace

CpuTimes ProcessInfo::cpu_times() const {
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(impl_->process, &created, &exited, &kernel, &user))
        throw_last_error("GetProcessTimes");
    CpuTimes t;
    t.user = filetime_seconds(user);
    t.system = filetime_seconds(kernel);

    const std::int64_t threads = count_threads(impl_->process);
    if (threads == 0) throw std::runtime_error("thread count of the process is not available");
    t.threads = threads;
    return t;
}

std::string os_description() {
    // GetVersionEx lies to programs without a compatibility manifest; the kernel's own
    // call does not.
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
    // ntdll is loaded in every Windows process, and this call adds no reference, so nothing has to
    // be released.
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) throw_last_error("GetModuleHandle(ntdll)");
    auto rtl_get_version = reinterpret_cast<RtlGetVersionFn>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
    if (rtl_get_version == nullptr) throw_last_error("GetProcAddress(RtlGetVersion)");
    OSVERSIONINFOEXW v{};
    v.dwOSVersionInfoSize = sizeof v;
    if (rtl_get_version(&v) != 0) throw std::runtime_error("RtlGetVersion failed");

    // Build 19045 of a workstation without a service pack gives "Windows-10-10.0.19045-SP0".
    std::string text = "Windows-" + release_name(v) + "-" + std::to_string(v.dwMajorVersion) + "." +
                       std::to_string(v.dwMinorVersion) + "." + std::to_string(v.dwBuildNumber);
    text += "-SP" + std::to_string(v.wServicePackMajor);
    return text;
}

std::string cpu_identification() {
    wchar_t buf[512];
    DWORD n = ::GetEnvironmentVariableW(L"PROCESSOR_IDENTIFIER", buf, 512);
    // On success n leaves out the terminating null; when the buffer is too small it is the size
    // needed, so 512 or more means that buf holds no usable text.
    if (n == 0 || n >= 512) throw std::runtime_error("PROCESSOR_IDENTIFIER is not set");
    return to_utf8(buf, static_cast<int>(n));
}

std::int64_t physical_memory() {
    MEMORYSTATUSEX status{};
    // The call fails unless the structure's size is filled in first.
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status)) throw_last_error("GlobalMemoryStatusEx");
    return static_cast<std::int64_t>(status.ullTotalPhys);
}

std::optional<std::int64_t> logical_processors() {
    // Counts across all processor groups; a single group holds at most 64 processors.
    DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    if (n == 0) return std::nullopt;
    return static_cast<std::int64_t>(n);
}

std::string local_time_text() {
    // strftime's %z gives a zone name with some C runtimes: work the offset out instead.
    __time64_t now = ::_time64(nullptr);
    std::tm local{};
    if (::_localtime64_s(&local, &now) != 0)
        throw std::runtime_error("local time is not available");
    // A copy, because _mkgmtime64 may rewrite the fields it is given, and local is still to be
    // formatted.
    std::tm as_utc = local;
    __time64_t local_as_utc = ::_mkgmtime64(&as_utc);
    if (local_as_utc == -1) throw std::runtime_error("local time offset is not available");
    // The local clock fields read as if they were UTC differ from now by the zone's offset: 14:00
    // local at 12:00 UTC gives 7200 seconds, so 120 minutes and "+0200".
    long long offset_minutes = static_cast<long long>(local_as_utc - now) / 60;
    char sign = offset_minutes < 0 ? '-' : '+';
    // The sign is already kept, so the division works on a positive number: -210 becomes 210,
    // printed as "-0330". Otherwise hours and minutes would each bring a minus of their own.
    if (offset_minutes < 0) offset_minutes = -offset_minutes;

    char buf[64];
    auto n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    if (n == 0) throw std::runtime_error("local time cannot be formatted");
    char zone[16];
    std::snprintf(zone, sizeof zone, " %c%02lld%02lld", sign, offset_minutes / 60,
                  offset_minutes % 60);
    return std::string(buf, n) + zone;
}

}  // namespace courier::platform
