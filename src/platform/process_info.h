// Facts about the host and about the running process, for the status report.
// Every function throws std::runtime_error (or std::system_error) when the system
// refuses to tell; callers decide which facts have a fallback.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace courier::platform {

// Processor time of a process, in seconds with fractions, and its thread count.
struct CpuTimes {
    double user = 0;
    double system = 0;
    std::int64_t threads = 0;
};

// A handle on the calling process, opened once and reused for every query.
class ProcessInfo {
public:
    ProcessInfo();
    ~ProcessInfo();
    ProcessInfo(const ProcessInfo&) = delete;
    ProcessInfo& operator=(const ProcessInfo&) = delete;

    std::int64_t pid() const;
    // Bytes private to the process (the memory its end would give back).
    std::int64_t unique_set_size() const;
    CpuTimes cpu_times() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The operating system as "name-release-version[-service pack]".
std::string os_description();
// The processor identification text the system reports.
std::string cpu_identification();
// Total physical memory of the host in bytes.
std::int64_t physical_memory();
// Logical processors; nullopt when the system does not tell.
std::optional<std::int64_t> logical_processors();
// The local time now as "YYYY-mm-dd HH:MM:SS +hhmm".
std::string local_time_text();

}  // namespace courier::platform
