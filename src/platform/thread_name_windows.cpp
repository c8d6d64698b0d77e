#include <windows.h>

#include <string>

#include "platform/thread_name.h"

namespace courier::platform {

namespace {

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// Looked up at run time: older systems and some SDK headers lack the function.
SetThreadDescriptionFn find_set_thread_description() {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return nullptr;
    return reinterpret_cast<SetThreadDescriptionFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
}

}  // namespace

void set_current_thread_name(std::string_view name) {
    static const SetThreadDescriptionFn set_description = find_set_thread_description();
    if (set_description == nullptr) return;
    // Names are ASCII here; widen byte by byte.
    std::wstring wide(name.begin(), name.end());
    set_description(GetCurrentThread(), wide.c_str());
}

}  // namespace courier::platform
