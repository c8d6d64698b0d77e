// Internal to tls_windows.cpp and tls_verify_windows.cpp: the Win32 headers of
// Schannel and the certificate API, one checked helper for their calls, and one
// owner per native handle.
#pragma once

#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
// SCH_CREDENTIALS and TLS_PARAMETERS (TLS 1.3) are declared only with this.
#ifndef SCHANNEL_USE_BLACKLISTS
#define SCHANNEL_USE_BLACKLISTS
#endif
#include <windows.h>
// clang-format off
#include <wincrypt.h>
#include <subauth.h>
#include <sspi.h>
#include <schannel.h>
// clang-format on

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/tls.h"

namespace courier::tls::detail {

// "CALL failed: <system text> (0x8009030E)". Used for SECURITY_STATUS values and
// GetLastError codes alike.
std::string call_failure_text(std::string_view call, unsigned long code);

// The one checked helper: throws TlsError (kind handshake) naming the call.
[[noreturn]] void fail_call(std::string_view call, unsigned long code);
inline SECURITY_STATUS check_sspi(std::string_view call, SECURITY_STATUS status) {
    if (status != SEC_E_OK) fail_call(call, static_cast<unsigned long>(status));
    return status;
}
template <typename T>
T check_win(std::string_view call, T result) {
    if (!result) fail_call(call, GetLastError());
    return result;
}

std::string narrow(std::wstring_view text);

// --- owners ----------------------------------------------------------------------------

class CertStore {
public:
    CertStore() = default;
    explicit CertStore(HCERTSTORE h) : h_(h) {}
    ~CertStore() { reset(); }
    CertStore(CertStore&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    CertStore& operator=(CertStore&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    HCERTSTORE get() const { return h_; }
    void reset() {
        if (h_) CertCloseStore(h_, 0);
        h_ = nullptr;
    }

private:
    HCERTSTORE h_ = nullptr;
};

class CertContext {
public:
    CertContext() = default;
    explicit CertContext(PCCERT_CONTEXT c) : c_(c) {}
    ~CertContext() {
        if (c_) CertFreeCertificateContext(c_);
    }
    CertContext(const CertContext&) = delete;
    CertContext& operator=(const CertContext&) = delete;
    PCCERT_CONTEXT get() const { return c_; }
    PCCERT_CONTEXT* out() { return &c_; }

private:
    PCCERT_CONTEXT c_ = nullptr;
};

class ChainContext {
public:
    ChainContext() = default;
    ~ChainContext() {
        if (c_) CertFreeCertificateChain(c_);
    }
    ChainContext(const ChainContext&) = delete;
    ChainContext& operator=(const ChainContext&) = delete;
    PCCERT_CHAIN_CONTEXT get() const { return c_; }
    PCCERT_CHAIN_CONTEXT* out() { return &c_; }

private:
    PCCERT_CHAIN_CONTEXT c_ = nullptr;
};

class Credentials {
public:
    Credentials() { SecInvalidateHandle(&h_); }
    ~Credentials() {
        if (SecIsValidHandle(&h_)) FreeCredentialsHandle(&h_);
    }
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;
    CredHandle* get() { return &h_; }

private:
    CredHandle h_;
};

class SecurityContext {
public:
    SecurityContext() { SecInvalidateHandle(&h_); }
    ~SecurityContext() {
        if (SecIsValidHandle(&h_)) DeleteSecurityContext(&h_);
    }
    SecurityContext(const SecurityContext&) = delete;
    SecurityContext& operator=(const SecurityContext&) = delete;
    CtxtHandle* get() { return &h_; }
    bool valid() const { return SecIsValidHandle(&h_); }

private:
    CtxtHandle h_;
};

// A buffer that SSPI allocated (ISC_REQ_ALLOCATE_MEMORY).
class ContextBuffer {
public:
    ContextBuffer() = default;
    ~ContextBuffer() {
        if (p_) FreeContextBuffer(p_);
    }
    ContextBuffer(const ContextBuffer&) = delete;
    ContextBuffer& operator=(const ContextBuffer&) = delete;
    void take(void* p) {
        if (p_) FreeContextBuffer(p_);
        p_ = p;
    }

private:
    void* p_ = nullptr;
};

// Client credentials for every connection: no client certificate, validation by our own
// code. TLS 1.2 and 1.3 through SCH_CREDENTIALS where the system takes it (Windows 10
// 1809, Server 2019 and later: Schannel negotiates TLS 1.3 only with these); elsewhere
// TLS 1.2 through SCHANNEL_CRED. Returns the protocols asked for, for messages.
std::string acquire_client_credentials(Credentials& credentials);

class ChainEngine {
public:
    ChainEngine() = default;
    ~ChainEngine() {
        if (h_) CertFreeCertificateChainEngine(h_);
    }
    ChainEngine(const ChainEngine&) = delete;
    ChainEngine& operator=(const ChainEngine&) = delete;
    HCERTCHAINENGINE get() const { return h_; }
    HCERTCHAINENGINE* out() { return &h_; }

private:
    HCERTCHAINENGINE h_ = nullptr;
};

// The CA bundle as a memory store, with each certificate's encoded bytes for the
// comparison of a chain's end with the bundle.
struct Bundle {
    CertStore store;
    std::vector<std::vector<unsigned char>> encoded;
    // The bundle's self-signed certificates, and a chain engine whose only roots they
    // are (the machine's stores take no part). No engine where the platform refuses one
    // (Wine): the default engine builds the chain then, and the checks of
    // verify_server decide alone.
    CertStore roots;
    ChainEngine engine;

    bool contains(PCCERT_CONTEXT cert) const;
    // Fills roots and engine from store; called once the store is complete.
    void prepare_chain_engine();
};

// Checks the server certificate of an established security context against the
// bundle and the host connected to; nothing when it passes.
std::optional<Failure> verify_server(CtxtHandle* context, const Bundle& bundle,
                                     std::string_view host);

}  // namespace courier::tls::detail
