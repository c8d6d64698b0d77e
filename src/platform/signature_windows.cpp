// Authenticode verification through WinVerifyTrust with the generic verify
// action: the file must carry a signature whose digest matches the file and that
// chains to a root in the machine's trust store. The CA bundle of the TLS
// connections plays no part here. Revocation is not checked: a service cannot
// count on reaching the issuers' revocation servers.
//
// After WinVerifyTrust has agreed, the signer's certificate chain that it built is
// read back and must be complete and end at a trusted root. Windows has checked
// that already; Wine's WinVerifyTrust does not (it accepts a signer whose chain is
// partial or ends at a root the machine does not trust), and the programs are
// tested there.
#include <windows.h>
// clang-format off
#include <softpub.h>
#include <wintrust.h>
// clang-format on

#include <fmt/format.h>

#include <string>

#include "platform/signature.h"

#include "platform/wide_text_windows.h"

namespace courier::platform {

namespace {

// The results a log reader meets most, in words.
const char* result_text(LONG status) {
    switch (static_cast<HRESULT>(status)) {
        case TRUST_E_NOSIGNATURE:
            return "no signature";
        case TRUST_E_BAD_DIGEST:
            return "the file does not match its signature";
        case CERT_E_UNTRUSTEDROOT:
            return "signed under a root that is not trusted";
        case CERT_E_CHAINING:
            return "the signer's certificate does not chain to a trusted root";
        case CERT_E_EXPIRED:
            return "a certificate has expired";
        case CERT_E_WRONG_USAGE:
            return "the certificate is not for code signing";
        case TRUST_E_EXPLICIT_DISTRUST:
            return "the signer is explicitly distrusted";
        case TRUST_E_SUBJECT_NOT_TRUSTED:
            return "the subject is not trusted";
        case TRUST_E_SUBJECT_FORM_UNKNOWN:
            return "not a file that can carry a signature";
        case CRYPT_E_FILE_ERROR:
            return "the file cannot be read";
        default:
            return "not trusted";
    }
}

// Chain states that leave a signer untrusted whatever the policy said. Time
// validity is left to WinVerifyTrust, which judges it at the signature's time
// stamp when there is one.
constexpr DWORD untrusted_chain = CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_REVOKED |
                                  CERT_TRUST_IS_NOT_VALID_FOR_USAGE |
                                  CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_CYCLIC |
                                  CERT_TRUST_INVALID_BASIC_CONSTRAINTS |
                                  CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_EXPLICIT_DISTRUST;

// Empty when the first signer's chain, as WinVerifyTrust built it, is trusted.
std::string chain_problem(HANDLE state) {
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(state);
    CRYPT_PROVIDER_SGNR* signer =
        provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    if (signer == nullptr || signer->pChainContext == nullptr) {
        return "WinVerifyTrust: no certificate chain for the signer";
    }
    const DWORD status = signer->pChainContext->TrustStatus.dwErrorStatus;
    if ((status & untrusted_chain) == 0) return {};
    const char* what = (status & CERT_TRUST_IS_UNTRUSTED_ROOT)
                           ? "the signer's chain ends at a root the machine does not trust"
                       : (status & CERT_TRUST_IS_PARTIAL_CHAIN)
                           ? "the signer's certificate does not chain to a trusted root"
                           : "the signer's certificate chain is not valid";
    return fmt::format("WinVerifyTrust: {} (chain status 0x{:08X})", what,
                       static_cast<unsigned long>(status));
}

}  // namespace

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
    const std::string problem = status == ERROR_SUCCESS ? chain_problem(data.hWVTStateData) : "";

    // Release the state that the verify step kept.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    if (status == ERROR_SUCCESS) {
        if (problem.empty()) return {true, {}};
        return {false, problem};
    }
    return {false, fmt::format("WinVerifyTrust: {} (0x{:08X})", result_text(status),
                               static_cast<unsigned long>(status))};
}

}  // namespace courier::platform
