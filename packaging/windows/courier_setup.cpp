// The installers' helper: what an install does with the service manager, the registry and
// access lists, in one small program that the setup extracts to its temporary folder and
// runs (it is not installed). Each command prints what it did, one line each, for the
// install log, and exits 0 on success, 1 on failure, 2 on a wrong command line.
//
//   courier_setup register NAME EXE DISPLAY DESCRIPTION
//       creates the service (or updates its configuration): automatic start, LocalSystem,
//       the description, recovery actions (restart after 60 s, three times, counted per
//       day) also on a STOPPED with a non-zero exit code, and the event log source NAME
//       whose messages come from EXE's message table
//   courier_setup stop NAME SECONDS
//       stops the service and waits until it is STOPPED; a process that has not ended
//       after SECONDS is ended. A service that is not installed counts as stopped.
//   courier_setup start NAME STABLE_SECONDS
//       starts the service, waits until it is RUNNING and then until it has stayed
//       RUNNING for STABLE_SECONDS
//   courier_setup remove NAME
//       stops and deletes the service and its event log source
//   courier_setup secure DIR
//       DIR and everything in it: SYSTEM and Administrators only, nothing inherited
//   courier_setup new-key FILE
//       writes 64 random hexadecimal digits (a status endpoint key) to FILE
#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
// clang-format on

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

void say(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::vwprintf(format, args);
    va_end(args);
    std::wprintf(L"\n");
    std::fflush(stdout);
}

std::wstring last_error_text(DWORD code = GetLastError()) {
    wchar_t* text = nullptr;
    FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring out = text ? text : L"";
    if (text) LocalFree(text);
    while (!out.empty() && (out.back() == L'\n' || out.back() == L'\r' || out.back() == L' '))
        out.pop_back();
    return out + L" (" + std::to_wstring(code) + L")";
}

struct Handle {
    SC_HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(SC_HANDLE handle) : h(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h) CloseServiceHandle(h);
    }
    explicit operator bool() const { return h != nullptr; }
};

const wchar_t* state_name(DWORD state) {
    switch (state) {
        case SERVICE_STOPPED:
            return L"STOPPED";
        case SERVICE_START_PENDING:
            return L"START_PENDING";
        case SERVICE_STOP_PENDING:
            return L"STOP_PENDING";
        case SERVICE_RUNNING:
            return L"RUNNING";
        case SERVICE_CONTINUE_PENDING:
            return L"CONTINUE_PENDING";
        case SERVICE_PAUSE_PENDING:
            return L"PAUSE_PENDING";
        case SERVICE_PAUSED:
            return L"PAUSED";
        default:
            return L"UNKNOWN";
    }
}

bool query(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
    DWORD needed = 0;
    return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                sizeof(status), &needed) != 0;
}

// Polls until the state is reached or the time is up; false on a failed query too.
bool wait_for_state(SC_HANDLE service, DWORD wanted, DWORD milliseconds,
                    SERVICE_STATUS_PROCESS& status) {
    const ULONGLONG end = GetTickCount64() + milliseconds;
    for (;;) {
        if (!query(service, status)) return false;
        if (status.dwCurrentState == wanted) return true;
        if (GetTickCount64() >= end) return false;
        Sleep(250);
    }
}

std::wstring event_log_key(const std::wstring& name) {
    return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + name;
}

int do_register(const std::wstring& name, const std::wstring& exe, const std::wstring& display,
                const std::wstring& description) {
    Handle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        say(L"cannot open the service manager: %ls", last_error_text().c_str());
        return 1;
    }
    // The quotes keep the service manager from splitting the path at a blank.
    const std::wstring command = L"\"" + exe + L"\"";
    Handle service(CreateServiceW(manager.h, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                  nullptr, nullptr));
    if (service) {
        say(L"service %ls created: %ls", name.c_str(), command.c_str());
    } else if (GetLastError() == ERROR_SERVICE_EXISTS) {
        service.h = OpenServiceW(manager.h, name.c_str(), SERVICE_ALL_ACCESS);
        if (!service ||
            !ChangeServiceConfigW(service.h, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                  nullptr, nullptr, display.c_str())) {
            say(L"cannot update service %ls: %ls", name.c_str(), last_error_text().c_str());
            return 1;
        }
        say(L"service %ls updated: %ls", name.c_str(), command.c_str());
    } else {
        say(L"cannot create service %ls: %ls", name.c_str(), last_error_text().c_str());
        return 1;
    }

    int result = 0;
    std::wstring text = description;
    SERVICE_DESCRIPTIONW desc = {text.data()};
    if (!ChangeServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, &desc)) {
        say(L"cannot set the description of %ls: %ls", name.c_str(), last_error_text().c_str());
        result = 1;
    }
    SC_ACTION actions[3] = {
        {SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 60000}};
    SERVICE_FAILURE_ACTIONSW failure = {};
    failure.dwResetPeriod = 86400;
    failure.cActions = 3;
    failure.lpsaActions = actions;
    if (!ChangeServiceConfig2W(service.h, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
        say(L"cannot set the recovery actions of %ls: %ls", name.c_str(),
            last_error_text().c_str());
        result = 1;
    } else {
        say(L"recovery of %ls: restart after 60 s, three times a day", name.c_str());
    }
    // Without the flag a service that stops with an error code of its own is not
    // restarted: only a crash is.
    SERVICE_FAILURE_ACTIONS_FLAG flag = {TRUE};
    if (!ChangeServiceConfig2W(service.h, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
        // Logged and not fatal: older service managers (and Wine's) lack the setting.
        say(L"the failure-actions flag of %ls was not set: %ls", name.c_str(),
            last_error_text().c_str());
    } else {
        say(L"recovery of %ls also after a stop with an error code", name.c_str());
    }

    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, event_log_key(name).c_str(), 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &key, nullptr);
    if (rc == ERROR_SUCCESS) {
        const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
        rc = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                            reinterpret_cast<const BYTE*>(exe.c_str()),
                            static_cast<DWORD>((exe.size() + 1) * sizeof(wchar_t)));
        if (rc == ERROR_SUCCESS) {
            rc = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&types), sizeof(types));
        }
        RegCloseKey(key);
    }
    if (rc != ERROR_SUCCESS) {
        say(L"cannot register the event log source %ls: %ls", name.c_str(),
            last_error_text(static_cast<DWORD>(rc)).c_str());
        result = 1;
    } else {
        say(L"event log source %ls: messages from %ls", name.c_str(), exe.c_str());
    }
    return result;
}

// 0 when the service is STOPPED (or not installed) at the end.
int do_stop(const std::wstring& name, DWORD seconds) {
    Handle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        say(L"cannot open the service manager: %ls", last_error_text().c_str());
        return 1;
    }
    Handle service(OpenServiceW(manager.h, name.c_str(), SERVICE_ALL_ACCESS));
    if (!service) {
        if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
            say(L"service %ls is not installed", name.c_str());
            return 0;
        }
        say(L"cannot open service %ls: %ls", name.c_str(), last_error_text().c_str());
        return 1;
    }
    SERVICE_STATUS_PROCESS status = {};
    if (!query(service.h, status)) {
        say(L"cannot query service %ls: %ls", name.c_str(), last_error_text().c_str());
        return 1;
    }
    if (status.dwCurrentState == SERVICE_STOPPED) {
        say(L"service %ls is stopped", name.c_str());
        return 0;
    }
    SERVICE_STATUS plain = {};
    if (!ControlService(service.h, SERVICE_CONTROL_STOP, &plain)) {
        say(L"stop of %ls: %ls", name.c_str(), last_error_text().c_str());
    }
    if (wait_for_state(service.h, SERVICE_STOPPED, seconds * 1000, status)) {
        say(L"service %ls stopped", name.c_str());
        return 0;
    }
    // Still there after the time it had: end its process.
    query(service.h, status);
    const DWORD pid = status.dwProcessId;
    say(L"service %ls did not stop within %lu s (state %ls, process %lu): ending the process",
        name.c_str(), static_cast<unsigned long>(seconds), state_name(status.dwCurrentState),
        static_cast<unsigned long>(pid));
    bool ended = false;
    if (pid != 0) {
        HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
        if (process) {
            TerminateProcess(process, 1);
            ended = WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
            CloseHandle(process);
        } else {
            say(L"cannot open process %lu: %ls", static_cast<unsigned long>(pid),
                last_error_text().c_str());
        }
    }
    if (wait_for_state(service.h, SERVICE_STOPPED, 10000, status)) {
        say(L"service %ls stopped", name.c_str());
        return 0;
    }
    if (ended) {
        // Its files are free. Windows' service manager reports STOPPED once the process
        // has gone; Wine's keeps the last state the program reported.
        say(L"process %lu of service %ls has ended; the service manager still shows %ls",
            static_cast<unsigned long>(pid), name.c_str(), state_name(status.dwCurrentState));
        return 0;
    }
    say(L"service %ls is still %ls", name.c_str(), state_name(status.dwCurrentState));
    return 1;
}

int do_start(const std::wstring& name, DWORD stable_seconds) {
    Handle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        say(L"cannot open the service manager: %ls", last_error_text().c_str());
        return 1;
    }
    Handle service(OpenServiceW(manager.h, name.c_str(), SERVICE_ALL_ACCESS));
    if (!service) {
        say(L"cannot open service %ls: %ls", name.c_str(), last_error_text().c_str());
        return 1;
    }
    if (!StartServiceW(service.h, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
        say(L"cannot start service %ls: %ls", name.c_str(), last_error_text().c_str());
        return 1;
    }
    SERVICE_STATUS_PROCESS status = {};
    // A program that starts reports RUNNING within seconds; one that fails at start
    // reports STOPPED, which ends the wait at once.
    const ULONGLONG end = GetTickCount64() + 30000;
    for (;;) {
        if (!query(service.h, status)) {
            say(L"cannot query service %ls: %ls", name.c_str(), last_error_text().c_str());
            return 1;
        }
        if (status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_STOPPED ||
            GetTickCount64() >= end)
            break;
        Sleep(250);
    }
    if (status.dwCurrentState != SERVICE_RUNNING) {
        say(L"service %ls did not start: %ls, exit code %lu, service exit code %lu", name.c_str(),
            state_name(status.dwCurrentState), static_cast<unsigned long>(status.dwWin32ExitCode),
            static_cast<unsigned long>(status.dwServiceSpecificExitCode));
        return 1;
    }
    const ULONGLONG stable_end = GetTickCount64() + stable_seconds * 1000ULL;
    while (GetTickCount64() < stable_end) {
        Sleep(250);
        if (!query(service.h, status)) {
            say(L"cannot query service %ls: %ls", name.c_str(), last_error_text().c_str());
            return 1;
        }
        if (status.dwCurrentState != SERVICE_RUNNING) {
            say(L"service %ls stopped after its start: %ls, exit code %lu, service exit code "
                L"%lu",
                name.c_str(), state_name(status.dwCurrentState),
                static_cast<unsigned long>(status.dwWin32ExitCode),
                static_cast<unsigned long>(status.dwServiceSpecificExitCode));
            return 1;
        }
    }
    say(L"service %ls is RUNNING (process %lu) and stayed so for %lu s", name.c_str(),
        static_cast<unsigned long>(status.dwProcessId), static_cast<unsigned long>(stable_seconds));
    return 0;
}

int do_remove(const std::wstring& name) {
    int result = do_stop(name, 30);
    Handle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    Handle service(manager ? OpenServiceW(manager.h, name.c_str(), SERVICE_ALL_ACCESS) : nullptr);
    if (service) {
        if (DeleteService(service.h)) {
            say(L"service %ls deleted", name.c_str());
        } else {
            say(L"cannot delete service %ls: %ls", name.c_str(), last_error_text().c_str());
            result = 1;
        }
    }
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, event_log_key(name).c_str());
    return result;
}

// SYSTEM and Administrators with full control, inherited by what is below, and the
// entries inherited from above removed.
bool secure_one(const std::wstring& path, bool folder) {
    PSID system = nullptr;
    PSID admins = nullptr;
    ConvertStringSidToSidW(L"S-1-5-18", &system);
    ConvertStringSidToSidW(L"S-1-5-32-544", &admins);
    EXPLICIT_ACCESSW entries[2] = {};
    PSID sids[2] = {system, admins};
    for (int i = 0; i < 2; ++i) {
        entries[i].grfAccessPermissions = GENERIC_ALL;
        entries[i].grfAccessMode = SET_ACCESS;
        entries[i].grfInheritance = folder ? (SUB_CONTAINERS_AND_OBJECTS_INHERIT) : NO_INHERITANCE;
        entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
        entries[i].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
        entries[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
    }
    PACL acl = nullptr;
    DWORD rc = SetEntriesInAclW(2, entries, nullptr, &acl);
    if (rc == ERROR_SUCCESS) {
        std::wstring target = path;
        rc = SetNamedSecurityInfoW(target.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, acl, nullptr);
    }
    if (acl) LocalFree(acl);
    LocalFree(system);
    LocalFree(admins);
    if (rc != ERROR_SUCCESS) {
        say(L"cannot set the access list of %ls: %ls", path.c_str(), last_error_text(rc).c_str());
        return false;
    }
    say(L"%ls: SYSTEM and Administrators only", path.c_str());
    return true;
}

int do_secure(const std::wstring& dir) {
    bool ok = secure_one(dir, true);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            const bool folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            ok = secure_one(dir + L"\\" + name, folder) && ok;
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    return ok ? 0 : 1;
}

int do_new_key(const std::wstring& file) {
    unsigned char bytes[32];
    if (BCryptGenRandom(nullptr, bytes, sizeof(bytes), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        say(L"no random bytes");
        return 1;
    }
    char hex[sizeof(bytes) * 2 + 1];
    for (std::size_t i = 0; i < sizeof(bytes); ++i) std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
    HANDLE out = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        say(L"cannot write %ls: %ls", file.c_str(), last_error_text().c_str());
        return 1;
    }
    DWORD written = 0;
    const BOOL ok = WriteFile(out, hex, sizeof(bytes) * 2, &written, nullptr);
    CloseHandle(out);
    // The key itself is never printed: the install log must not hold it.
    say(ok ? L"a new status key written" : L"cannot write the status key");
    return ok ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::vector<std::wstring> args(argv + 1, argv + argc);
    const auto is = [&](const wchar_t* command, std::size_t count) {
        return args.size() == count + 1 && args[0] == command;
    };
    if (is(L"register", 4)) return do_register(args[1], args[2], args[3], args[4]);
    if (is(L"stop", 2))
        return do_stop(args[1], static_cast<DWORD>(std::wcstoul(args[2].c_str(), nullptr, 10)));
    if (is(L"start", 2))
        return do_start(args[1], static_cast<DWORD>(std::wcstoul(args[2].c_str(), nullptr, 10)));
    if (is(L"remove", 1)) return do_remove(args[1]);
    if (is(L"secure", 1)) return do_secure(args[1]);
    if (is(L"new-key", 1)) return do_new_key(args[1]);
    say(L"usage: courier_setup register|stop|start|remove|secure|new-key ...");
    return 2;
}
