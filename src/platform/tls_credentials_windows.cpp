// The Schannel client credentials: which protocol versions the connections may use.
#include "platform/tls_windows.h"

namespace courier::tls::detail {

namespace {

constexpr DWORD CRED_FLAGS = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;

SECURITY_STATUS acquire(void* auth_data, Credentials& credentials) {
    TimeStamp expiry;
    return AcquireCredentialsHandleW(nullptr, const_cast<LPWSTR>(UNISP_NAME_W),
                                     SECPKG_CRED_OUTBOUND, nullptr, auth_data, nullptr, nullptr,
                                     credentials.get(), &expiry);
}

}  // namespace

std::string acquire_client_credentials(Credentials& credentials) {
    // Everything older than TLS 1.2 is off; what is left is TLS 1.2 and 1.3.
    TLS_PARAMETERS parameters = {};
    parameters.grbitDisabledProtocols = SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT |
                                        SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
    SCH_CREDENTIALS modern = {};
    modern.dwVersion = SCH_CREDENTIALS_VERSION;
    modern.dwFlags = CRED_FLAGS;
    modern.cTlsParameters = 1;
    modern.pTlsParameters = &parameters;
    if (acquire(&modern, credentials) == SEC_E_OK) return "TLS 1.2 and 1.3";

    // A system that does not know SCH_CREDENTIALS refuses them: the older structure,
    // which such a system uses for TLS 1.2 at most.
    SCHANNEL_CRED older = {};
    older.dwVersion = SCHANNEL_CRED_VERSION;
    older.dwFlags = CRED_FLAGS;
    older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    check_sspi("AcquireCredentialsHandle", acquire(&older, credentials));
    return "TLS 1.2";
}

}  // namespace courier::tls::detail
