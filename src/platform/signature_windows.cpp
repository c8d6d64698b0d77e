// Authenticode verification through WinVerifyTrust with the generic verify
// action: the file must carry a signature whose digest matches the file and that
// chains to a root in the machine's trust store. The CA bundle of the TLS
// connections plays no part here.
//
// Revocation is checked along the chain (the root excepted). A signer whose
// certificate is revoked is refused; when the revocation servers cannot be reached
// (offline, or no revocation information), the file is verified again without the
// revocation check and accepted on that, as a service cannot count on reaching them.
//
// After WinVerifyTrust has agreed, the signer's certificate chain that it built is
// read back and must be complete and end at a trusted root. Windows has checked
// that already; Wine's WinVerifyTrust does not (it accepts a signer whose chain is
// partial or ends at a root the machine does not trust), and the programs are
// tested there.
//
// Beyond the machine's trust, only the vendor's certificate is accepted: the chain
// must contain one of the certificates of update-signers.crt (PEM, in the
// installation folder beside ca-bundle.crt, installed read-only), normally the
// vendor's code-signing certificate itself. Another publisher whose certificate
// chains to a root the machine trusts is refused.
#include <windows.h>
// clang-format off
#include <softpub.h>
#include <wintrust.h>
// clang-format on

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
        case CRYPT_E_REVOKED:
            return "a certificate of the signer has been revoked";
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

// The certificates of a PEM file, DER encoded; empty when it cannot be read.
std::vector<std::vector<BYTE>> read_pem_certificates(const std::string& path) {
    std::ifstream in(std::filesystem::path(widen(path)), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string pem = text.str();
    std::vector<std::vector<BYTE>> out;
    constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view end = "-----END CERTIFICATE-----";
    std::size_t at = 0;
    while ((at = pem.find(begin, at)) != std::string::npos) {
        const std::size_t stop = pem.find(end, at);
        if (stop == std::string::npos) break;
        const std::string block = pem.substr(at, stop + end.size() - at);
        DWORD size = 0;
        if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                                 CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr) &&
            size > 0) {
            std::vector<BYTE> der(size);
            if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                                     CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                                     nullptr)) {
                der.resize(size);
                out.push_back(std::move(der));
            }
        }
        at = stop + end.size();
    }
    return out;
}

// The pinned vendor certificates: update-signers.crt beside the CA bundle.
std::string signers_path(const std::string& ca_bundle) {
    const std::filesystem::path bundle(widen(ca_bundle));
    const std::wstring wide = (bundle.parent_path() / L"update-signers.crt").wstring();
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

CRYPT_PROVIDER_SGNR* first_signer(HANDLE state) {
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(state);
    return provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
}

// Empty when the signer's chain holds one of the pinned certificates.
std::string pin_problem(HANDLE state, const std::string& pinned_file) {
    const auto pinned = read_pem_certificates(pinned_file);
    if (pinned.empty()) {
        return fmt::format("no update signer's certificate in {}", pinned_file);
    }
    CRYPT_PROVIDER_SGNR* signer = first_signer(state);
    if (signer == nullptr || signer->pChainContext == nullptr ||
        signer->pChainContext->cChain == 0) {
        return "WinVerifyTrust: no certificate chain for the signer";
    }
    const CERT_SIMPLE_CHAIN* chain = signer->pChainContext->rgpChain[0];
    for (DWORD i = 0; i < chain->cElement; ++i) {
        const CERT_CONTEXT* cert = chain->rgpElement[i]->pCertContext;
        for (const auto& der : pinned) {
            if (cert->cbCertEncoded == der.size() &&
                std::equal(der.begin(), der.end(), cert->pbCertEncoded)) {
                return {};
            }
        }
    }
    return fmt::format("signed by a certificate that is not the vendor's (not in {})", pinned_file);
}

// Empty when the first signer's chain, as WinVerifyTrust built it, is trusted.
std::string chain_problem(HANDLE state) {
    CRYPT_PROVIDER_SGNR* signer = first_signer(state);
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

struct Verdict {
    LONG status = 0;
    std::string problem;  // after a successful WinVerifyTrust: the chain or the pin
};

Verdict run_verify(const std::wstring& path, DWORD revocation, const std::string& pinned_file) {
    WINTRUST_FILE_INFO file_info = {};
    file_info.cbStruct = sizeof(file_info);
    file_info.pcwszFilePath = path.c_str();

    WINTRUST_DATA data = {};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = revocation;
    if (revocation != WTD_REVOKE_NONE) data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file_info;
    data.dwStateAction = WTD_STATEACTION_VERIFY;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    Verdict verdict;
    verdict.status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    if (verdict.status == ERROR_SUCCESS) {
        verdict.problem = chain_problem(data.hWVTStateData);
        if (verdict.problem.empty()) verdict.problem = pin_problem(data.hWVTStateData, pinned_file);
    }

    // Release the state that the verify step kept.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return verdict;
}

}  // namespace

SignatureCheck verify_file_signature(const std::string& file, const std::string& ca_bundle) {
    const std::wstring path = widen(file);
    const std::string pinned = signers_path(ca_bundle);
    Verdict verdict = run_verify(path, WTD_REVOKE_WHOLECHAIN, pinned);
    const auto status = static_cast<HRESULT>(verdict.status);
    if (status == CRYPT_E_REVOCATION_OFFLINE || status == CERT_E_REVOCATION_FAILURE ||
        status == CRYPT_E_NO_REVOCATION_CHECK) {
        // No answer about revocation: everything else must still hold.
        verdict = run_verify(path, WTD_REVOKE_NONE, pinned);
    }
    if (verdict.status == ERROR_SUCCESS) {
        if (verdict.problem.empty()) return {true, {}};
        return {false, verdict.problem};
    }
    return {false, fmt::format("WinVerifyTrust: {} (0x{:08X})", result_text(verdict.status),
                               static_cast<unsigned long>(verdict.status))};
}

}  // namespace courier::platform
