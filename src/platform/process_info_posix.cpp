/*
 * Answers questions about the host and the running process from /proc, getrusage, uname, sysconf
 * and the C library's clock. ProcessInfo keeps just the process id taken at construction; its
 * memory and time queries read the calling process afresh on each call, so they need no order
 * between them. The host functions share no state. A fact that cannot be read ends in an
 * exception, except the processor count, which comes back empty.
 */
#include <sys/resource.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/process_info.h"

namespace courier::platform {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Sums the "kB" values of the named keys in a /proc key/value file.
std::int64_t sum_kb(const char* path, std::initializer_list<std::string_view> keys, bool* found) {
    std::ifstream in(path);
    // found stays as it was, which is how the caller tells an unreadable file from a true sum of
    // zero.
    if (!in) return 0;
    std::int64_t total = 0;
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // The key must match in full. In the per-mapping file the address lines also contain
        // colons, but the text before them equals no key.
        std::string_view key(line.data(), colon);
        for (auto k : keys) {
            if (key != k) continue;
            *found = true;
            // strtoll skips the padding before the number and stops at " kB". Keys that repeat for
            // each mapping add up.
            total += std::strtoll(line.c_str() + colon + 1, nullptr, 10);
        }
    }
    return total * 1024;
}

}  // namespace

struct ProcessInfo::Impl {
    pid_t pid;
};

ProcessInfo::ProcessInfo() : impl_(std::make_unique<Impl>(Impl{::getpid()})) {}
ProcessInfo::~ProcessInfo() = default;

std::int64_t ProcessInfo::pid() const { return impl_->pid; }

std::int64_t ProcessInfo::unique_set_size() const {
    bool found = false;
    // The roll-up is one short read; kernels before 4.14 only have the per-mapping file.
    auto bytes = sum_kb("/proc/self/smaps_rollup", {"Private_Clean", "Private_Dirty"}, &found);
    // Tried when the roll-up is missing or has neither key; it gives the same total by adding up
    // all mappings.
    if (!found) bytes = sum_kb("/proc/self/smaps", {"Private_Clean", "Private_Dirty"}, &found);
    if (!found) throw std::runtime_error("private memory of the process is not available");
    return bytes;
}

CpuTimes ProcessInfo::cpu_times() const {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0)
        throw std::system_error(errno, std::generic_category(), "getrusage");
    CpuTimes t;
    // Seconds and microseconds are joined into one number: 2 s and 500000 us give 2.5.
    t.user = static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6;
    t.system = static_cast<double>(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec / 1e6;

    std::ifstream in("/proc/self/status");
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            // 8 is the length of "Threads:"; strtoll skips the tab that follows. A count of zero
            // means the number could not be read, since a running process has at least one thread.
            t.threads = std::strtoll(line.c_str() + 8, nullptr, 10);
            found = t.threads > 0;
            break;
        }
    }
    if (!found) throw std::runtime_error("thread count of the process is not available");
    return t;
}

std::string os_description() {
    utsname u{};
    if (::uname(&u) != 0) throw std::system_error(errno, std::generic_category(), "uname");
    return std::string(u.sysname) + "-" + u.release + "-" + u.version;
}

std::string cpu_identification() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // The kernel pads the key with a tab before the colon, so an untrimmed comparison would
        // fail.
        if (trim(std::string_view(line.data(), colon)) != "model name") continue;
        auto value = trim(std::string_view(line).substr(colon + 1));
        // The text repeats for each processor; the first one that is not empty is enough.
        if (!value.empty()) return std::string(value);
    }
    throw std::runtime_error("processor identification is not available");
}

std::int64_t physical_memory() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0)
        throw std::runtime_error("physical memory size is not available");
    // Widened before the multiplication, which could overflow a 32-bit long: 2097152 pages of 4096
    // bytes are 8589934592 bytes.
    return static_cast<std::int64_t>(pages) * page_size;
}

std::optional<std::int64_t> logical_processors() {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf reports an unknown value as -1.
    if (n < 1) return std::nullopt;
    return n;
}

std::string local_time_text() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr)
        throw std::runtime_error("local time is not available");
    char buf[64];
    auto n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &local);
    // strftime returns 0 when the text does not fit, and the buffer's contents are then undefined.
    if (n == 0) throw std::runtime_error("local time cannot be formatted");
    return std::string(buf, n);
}

}  // namespace courier::platform
