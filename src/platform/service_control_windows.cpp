// Services on Windows, through the Service Control Manager and the services'
// registry keys. Names cross the interface as UTF-8 and the wide API is used
// throughout, so non-ASCII display names survive.
#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/service_control.h"

namespace courier::platform {

namespace {

// The services' keys under HKEY_LOCAL_MACHINE.
constexpr std::wstring_view SCCSS = L"SYSTEM\\CurrentControlSet\\Services\\";

// EnumServicesStatus takes at most 256 KiB per call.
constexpr std::size_t ENUM_BUFFER_START = 64 * 1024;

// Converts in two passes, the first measuring and the second writing. The length is passed
// explicitly, so the view needs no terminator and the size counts none. Empty text returns early
// because the API treats a zero length as an error.
std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

std::string error_text(DWORD code) {
    LPWSTR buffer = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in the argument, hence
    // the cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
    // values are supplied for them.
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string text;
    if (length != 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, length));
    if (buffer != nullptr) LocalFree(buffer);
    // System messages usually end in a line break, which would split the text of the exception.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (text.empty()) text = "Windows error " + std::to_string(code);
    return text;
}

[[noreturn]] void throw_error(std::string_view call, DWORD code) {
    throw ServiceControlError(call, static_cast<long>(code), error_text(code));
}

// Call it directly after the failed function: another API call in between may replace the last
// error.
[[noreturn]] void throw_last_error(std::string_view call) { throw_error(call, GetLastError()); }

std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    // Invalid UTF-8 is refused instead of being replaced, so a damaged name raises an error and is
    // not looked up in altered form.
    int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                   static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) throw_last_error("MultiByteToWideChar");
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        out.data(), size);
    return out;
}

// Owns one SC_HANDLE (of the manager or of a service).
class ScHandle {
  public:
    ScHandle() = default;
    explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
    ~ScHandle() {
        if (handle_ != nullptr) CloseServiceHandle(handle_);
    }
    // The source is left with null, so its destructor closes nothing and the handle has one owner.
    ScHandle(ScHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    ScHandle& operator=(ScHandle&& other) noexcept {
        if (this != &other) {
            if (handle_ != nullptr) CloseServiceHandle(handle_);
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;

    SC_HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

  private:
    SC_HANDLE handle_ = nullptr;
};

// Owns one open registry key.
class RegKey {
  public:
    RegKey() = default;
    ~RegKey() {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;

    // For RegOpenKeyEx to fill; only on an empty object.
    PHKEY out() { return &key_; }
    HKEY get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

// Turns the numeric state into the portable one and throws for a number it does not know, so
// callers never get a made-up state.
ServiceState to_state(DWORD state) {
    switch (state) {
        case SERVICE_STOPPED:
            return ServiceState::Stopped;
        case SERVICE_START_PENDING:
            return ServiceState::StartPending;
        case SERVICE_STOP_PENDING:
            return ServiceState::StopPending;
        case SERVICE_RUNNING:
            return ServiceState::Running;
        case SERVICE_CONTINUE_PENDING:
            return ServiceState::ContinuePending;
        case SERVICE_PAUSE_PENDING:
            return ServiceState::PausePending;
        case SERVICE_PAUSED:
            return ServiceState::Paused;
        default:
            throw ServiceControlError("QueryServiceStatus", ERROR_INVALID_DATA,
                                      "unknown service state " + std::to_string(state));
    }
}

class WindowsService : public ControlledService {
  public:
    WindowsService(ScHandle handle, std::wstring service_name)
        : handle_(std::move(handle)), service_name_(std::move(service_name)) {}

    void start() override {
        // The manager itself refuses a service that is already running, with the same code as
        // ALREADY_RUNNING, so no state check is needed first. Success may come while the start is
        // still pending.
        if (!StartServiceW(handle_.get(), 0, nullptr)) throw_last_error("StartService");
    }

    void stop() override { control(SERVICE_CONTROL_STOP); }

    void end_process() override {
        const auto pid = query_process_id();
        if (!pid) return;
        HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(*pid));
        if (process == nullptr) throw_last_error("OpenProcess");
        // The exit code the service manager then records for the service's process.
        const BOOL ended = TerminateProcess(process, ERROR_PROCESS_ABORTED);
        const DWORD error = GetLastError();
        CloseHandle(process);
        // A process that ended meanwhile refuses with access denied: that is the wanted end.
        if (!ended && error != ERROR_ACCESS_DENIED) {
            SetLastError(error);
            throw_last_error("TerminateProcess");
        }
    }
    void pause() override { control(SERVICE_CONTROL_PAUSE); }
    void resume() override { control(SERVICE_CONTROL_CONTINUE); }

    ServiceState query_state() override {
        SERVICE_STATUS status{};
        if (!QueryServiceStatus(handle_.get(), &status)) throw_last_error("QueryServiceStatus");
        return to_state(status.dwCurrentState);
    }

    std::optional<std::int64_t> query_process_id() override {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        if (!QueryServiceStatusEx(handle_.get(), SC_STATUS_PROCESS_INFO,
                                  reinterpret_cast<LPBYTE>(&status), sizeof status, &needed))
            throw_last_error("QueryServiceStatusEx");
        // The process id is 0 when the service is not running.
        if (status.dwProcessId == 0) return std::nullopt;
        return static_cast<std::int64_t>(status.dwProcessId);
    }

    std::optional<std::uint32_t> query_start_type() override {
        // The service "Spooler" gives SYSTEM\CurrentControlSet\Services\Spooler.
        std::wstring path(SCCSS);
        path += service_name_;
        RegKey key;
        LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.out());
        // Registry functions return their error code, so rc is passed on and GetLastError is not
        // consulted.
        if (rc != ERROR_SUCCESS) throw_error("RegOpenKeyEx", static_cast<DWORD>(rc));
        DWORD type = 0;
        DWORD value = 0;
        // Holds the buffer's capacity on entry and the number of bytes stored on return, which the
        // check below compares. A value too large for the buffer makes the call fail and throws.
        DWORD size = sizeof value;
        rc = RegQueryValueExW(key.get(), L"Start", nullptr, &type, reinterpret_cast<LPBYTE>(&value),
                              &size);
        if (rc != ERROR_SUCCESS) throw_error("RegQueryValueEx", static_cast<DWORD>(rc));
        if (type != REG_DWORD || size != sizeof value) return std::nullopt;
        return static_cast<std::uint32_t>(value);
    }

    void change_start_type(std::uint32_t type, const std::string& display_name) override {
        std::wstring display = widen(display_name);
        // SERVICE_NO_CHANGE and the null pointers leave those settings as they are; only the start
        // type and the display name are written.
        if (!ChangeServiceConfigW(handle_.get(), SERVICE_NO_CHANGE, static_cast<DWORD>(type),
                                  SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, display.c_str()))
            throw_last_error("ChangeServiceConfig");
    }

  private:
    void control(DWORD code) {
        // ControlService requires somewhere to put the status, but it is dropped: the service may
        // still be in transition, and query_state reads it afresh.
        SERVICE_STATUS status{};
        if (!ControlService(handle_.get(), code, &status)) throw_last_error("ControlService");
    }

    ScHandle handle_;
    std::wstring service_name_;
};

class WindowsControl : public ServiceControl {
  public:
    WindowsControl()
        : scm_(OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_ALL_ACCESS)) {
        // Throwing here is enough to clean up, since scm_ holds null and closes nothing.
        if (!scm_) throw_last_error("OpenSCManager");
    }

    std::vector<ServiceEntry> list_services() override {
        std::vector<ServiceEntry> entries;
        std::vector<BYTE> buffer(ENUM_BUFFER_START);
        // Marks where the listing continues. It starts at 0, and the manager updates it for the
        // next call, so it must live outside the loop.
        DWORD resume = 0;
        for (;;) {
            DWORD needed = 0;
            DWORD count = 0;
            // SERVICE_WIN32 selects service processes and leaves drivers out.
            BOOL done =
                EnumServicesStatusW(scm_.get(), SERVICE_WIN32, SERVICE_STATE_ALL,
                                    reinterpret_cast<LPENUM_SERVICE_STATUSW>(buffer.data()),
                                    static_cast<DWORD>(buffer.size()), &needed, &count, &resume);
            DWORD error = done ? ERROR_SUCCESS : GetLastError();
            // ERROR_MORE_DATA is a partial success: the entries counted so far are valid and are
            // taken before the next call.
            if (!done && error != ERROR_MORE_DATA) throw_error("EnumServicesStatus", error);
            const auto* items = reinterpret_cast<const ENUM_SERVICE_STATUSW*>(buffer.data());
            for (DWORD i = 0; i < count; ++i) {
                // The name pointers lead into the buffer, which the next call overwrites, so the
                // text is converted to owned strings now.
                entries.push_back({narrow(items[i].lpServiceName ? items[i].lpServiceName : L""),
                                   narrow(items[i].lpDisplayName ? items[i].lpDisplayName : L"")});
            }
            // Otherwise the loop goes on from resume. If no entry fitted into 65536 bytes and
            // 100000 are needed, the buffer grows to 131072, the larger of the need and twice the
            // old size.
            if (done) break;
            // Nothing fitted: make room for at least the next entry.
            if (count == 0) buffer.resize(std::max<std::size_t>(needed, buffer.size() * 2));
        }
        return entries;
    }

    std::unique_ptr<ControlledService> open_service(const std::string& service_name) override {
        std::wstring name = widen(service_name);
        ScHandle handle(OpenServiceW(scm_.get(), name.c_str(), SERVICE_ALL_ACCESS));
        if (!handle) throw_last_error("OpenService");
        // The handle moves into the service object, which closes it. If creating that object
        // fails, the handle is still closed by its current owner.
        return std::make_unique<WindowsService>(std::move(handle), std::move(name));
    }

  private:
    ScHandle scm_;
};

}  // namespace

std::unique_ptr<ServiceControl> open_service_control() {
    return std::make_unique<WindowsControl>();
}

}  // namespace courier::platform
