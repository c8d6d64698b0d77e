// Authenticode verification through WinVerifyTrust with the generic verify
// action: the file must carry a signature that chains to a root the machine
// trusts. Needs wintrust.lib.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// clang-format off
#include <softpub.h>
#include <wintrust.h>
// clang-format on

#include <fmt/format.h>

#include <string>

#include "platform/signature.h"

#ifdef _MSC_VER
#pragma comment(lib, "wintrust.lib")
#endif

#include "platform/wide_text_windows.h"

namespace courier::platform {

SignatureCheck verify_file_signature(const std::string& file, const std::string& /*ca_bundle*/) {
    const std::wstring path = widen(file);

    WINTRUST_FILE_INFO file_info = {};
    file_info.cbStruct = sizeof(file_info);
    file_info.pcwszFilePath = path.c_str();

    WINTRUST_DATA data = {};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file_info;
    data.dwStateAction = WTD_STATEACTION_VERIFY;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    // Release the state that the verify step kept.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    if (status == ERROR_SUCCESS) return {true, {}};
    return {false,
            fmt::format("WinVerifyTrust result 0x{:08X}", static_cast<unsigned long>(status))};
}

}  // namespace courier::platform
