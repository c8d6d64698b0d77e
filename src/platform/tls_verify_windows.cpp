// Verification of the server certificate on Windows (docs/tls.md). The platform
// builds the chain, with the CA bundle as an additional store, through an engine whose
// only roots are the bundle's (where the platform makes one) and never from the
// network; which certificate the chain ends in, the signatures between its links, the
// validity dates and the host name are then checked here, so that no machine-wide
// trust setting takes part.
#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/tls_names.h"
#include "platform/tls_windows.h"

namespace courier::tls::detail {

namespace {

// A decoded structure that CryptDecodeObjectEx allocated.
template <typename T>
class Decoded {
public:
    ~Decoded() {
        if (p_) LocalFree(p_);
    }
    T* get() const { return p_; }
    T** out() { return &p_; }

private:
    T* p_ = nullptr;
};

std::string name_attribute(PCCERT_CONTEXT cert, DWORD flags) {
    // CERT_NAME_ATTR_TYPE with the common name's OID; 1 means an empty string.
    void* oid = const_cast<char*>(szOID_COMMON_NAME);
    DWORD n = CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, flags, oid, nullptr, 0);
    if (n > 1) {
        std::wstring text(n, L'\0');
        n = CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, flags, oid, text.data(), n);
        text.resize(n > 0 ? n - 1 : 0);
        return narrow(text);
    }
    // No common name: the whole distinguished name.
    DWORD type = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
    n = CertGetNameStringW(cert, CERT_NAME_RDN_TYPE, flags, &type, nullptr, 0);
    if (n <= 1) return {};
    std::wstring text(n, L'\0');
    n = CertGetNameStringW(cert, CERT_NAME_RDN_TYPE, flags, &type, text.data(), n);
    text.resize(n > 0 ? n - 1 : 0);
    return narrow(text);
}

CertificateNames names_of(PCCERT_CONTEXT cert) {
    CertificateNames names;
    PCERT_INFO info = cert->pCertInfo;
    PCERT_EXTENSION ext =
        CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
    if (ext != nullptr) {
        Decoded<CERT_ALT_NAME_INFO> alt;
        DWORD size = 0;
        if (CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                                ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, alt.out(),
                                &size) &&
            alt.get() != nullptr) {
            for (DWORD i = 0; i < alt.get()->cAltEntry; ++i) {
                const CERT_ALT_NAME_ENTRY& e = alt.get()->rgAltEntry[i];
                if (e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME && e.pwszDNSName != nullptr) {
                    names.dns.push_back(narrow(e.pwszDNSName));
                } else if (e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
                    const CRYPT_DATA_BLOB& b = e.IPAddress;
                    if (b.cbData == 4) {
                        std::array<unsigned char, 4> bytes{};
                        std::memcpy(bytes.data(), b.pbData, 4);
                        names.addresses.push_back(boost::asio::ip::address_v4(bytes).to_string());
                    } else if (b.cbData == 16) {
                        std::array<unsigned char, 16> bytes{};
                        std::memcpy(bytes.data(), b.pbData, 16);
                        names.addresses.push_back(boost::asio::ip::address_v6(bytes).to_string());
                    }
                }
            }
        }
    }
    void* oid = const_cast<char*>(szOID_COMMON_NAME);
    DWORD n = CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, oid, nullptr, 0);
    if (n > 1) {
        std::wstring text(n, L'\0');
        n = CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, oid, text.data(), n);
        text.resize(n > 0 ? n - 1 : 0);
        names.common_name = narrow(text);
    }
    return names;
}

bool signed_by(PCCERT_CONTEXT subject, PCCERT_CONTEXT issuer) {
    return CryptVerifyCertificateSignatureEx(
               0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT,
               const_cast<CERT_CONTEXT*>(subject), CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT,
               const_cast<CERT_CONTEXT*>(issuer), 0, nullptr) != FALSE;
}

bool self_signed(PCCERT_CONTEXT cert) {
    return CertCompareCertificateName(X509_ASN_ENCODING, &cert->pCertInfo->Issuer,
                                      &cert->pCertInfo->Subject) &&
           signed_by(cert, cert);
}

bool sent_by_server(HCERTSTORE sent, PCCERT_CONTEXT cert) {
    CertContext found(CertFindCertificateInStore(sent, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                 cert, nullptr));
    return found.get() != nullptr;
}

// Faults the platform found in the chain that no rule here overrides: dates and an
// unknown root are judged below by our own checks, revocation is not checked (as
// with the OpenSSL build).
constexpr DWORD CHAIN_FAULTS = CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_REVOKED |
                               CERT_TRUST_INVALID_BASIC_CONSTRAINTS | CERT_TRUST_IS_CYCLIC |
                               CERT_TRUST_IS_NOT_VALID_FOR_USAGE |
                               CERT_TRUST_INVALID_NAME_CONSTRAINTS;

Failure not_trusted(PCCERT_CONTEXT last_sent, std::string why) {
    Failure f;
    f.kind = FailureKind::not_trusted;
    f.issuer = name_attribute(last_sent, CERT_NAME_ISSUER_FLAG);
    f.detail = fmt::format("certificate verify failed ({}; issuer {})", why, f.issuer);
    return f;
}

}  // namespace

void Bundle::prepare_chain_engine() {
    roots = CertStore(check_win("CertOpenStore(memory)",
                                CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr)));
    for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store.get(), nullptr); cert != nullptr;
         cert = CertEnumCertificatesInStore(store.get(), cert)) {
        if (self_signed(cert))
            check_win("CertAddCertificateContextToStore",
                      CertAddCertificateContextToStore(roots.get(), cert, CERT_STORE_ADD_ALWAYS,
                                                       nullptr));
    }
    CERT_CHAIN_ENGINE_CONFIG config = {};
    config.cbSize = sizeof(config);
    config.hExclusiveRoot = roots.get();
    config.dwFlags = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
    if (!CertCreateCertificateChainEngine(&config, engine.out())) *engine.out() = nullptr;
}

bool Bundle::contains(PCCERT_CONTEXT cert) const {
    return std::any_of(encoded.begin(), encoded.end(), [&](const std::vector<unsigned char>& e) {
        return e.size() == cert->cbCertEncoded &&
               std::memcmp(e.data(), cert->pbCertEncoded, e.size()) == 0;
    });
}

std::optional<Failure> verify_server(CtxtHandle* context, const Bundle& bundle,
                                     std::string_view host) {
    CertContext server;
    check_sspi("QueryContextAttributes(remote certificate)",
               QueryContextAttributesW(context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, server.out()));
    if (server.get() == nullptr) {
        return Failure{FailureKind::handshake, "the server sent no certificate", {}, {}};
    }

    // The certificates the server sent (in the store of its certificate) and the
    // bundle, as the places where the chain's links may be found.
    CertStore links(check_win("CertOpenStore(collection)",
                              CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr)));
    check_win("CertAddStoreToCollection",
              CertAddStoreToCollection(links.get(), server.get()->hCertStore, 0, 0));
    check_win("CertAddStoreToCollection", CertAddStoreToCollection(links.get(), bundle.store.get(), 0, 1));

    LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA para = {};
    para.cbSize = sizeof(para);
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    // Nothing from the network, whichever engine: no issuer fetched from a certificate's
    // address, no root list brought up to date, only what the caches hold. The chain is
    // built on the event loop's thread, which must not wait for fetches.
    constexpr DWORD CHAIN_FLAGS = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL | CERT_CHAIN_DISABLE_AIA |
                                  CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE;
    ChainContext chain;
    check_win("CertGetCertificateChain",
              CertGetCertificateChain(bundle.engine.get(), server.get(), nullptr, links.get(),
                                      &para, CHAIN_FLAGS, nullptr, chain.out()));
    if (chain.get()->cChain == 0 || chain.get()->rgpChain[0]->cElement == 0) {
        return not_trusted(server.get(), "no chain");
    }
    const CERT_SIMPLE_CHAIN& simple = *chain.get()->rgpChain[0];
    const DWORD count = simple.cElement;
    auto element = [&](DWORD i) { return simple.rgpElement[i]->pCertContext; };

    // 1. Trust: the chain ends in a self-signed certificate of the bundle, and each
    //    link is signed by the next.
    PCCERT_CONTEXT last = element(count - 1);
    DWORD last_sent = 0;  // the last element that the server sent
    for (DWORD i = 1; i < count; ++i) {
        if (sent_by_server(server.get()->hCertStore, element(i))) last_sent = i;
    }
    if (!bundle.contains(last) || !self_signed(last)) {
        return not_trusted(element(last_sent), "unable to get local issuer certificate");
    }
    for (DWORD i = 0; i + 1 < count; ++i) {
        if (!signed_by(element(i), element(i + 1))) {
            return not_trusted(element(last_sent), "certificate signature failure");
        }
    }
    for (DWORD i = 0; i < count; ++i) {
        if (simple.rgpElement[i]->TrustStatus.dwErrorStatus & CHAIN_FAULTS) {
            return not_trusted(element(last_sent),
                               fmt::format("chain status 0x{:08X}",
                                           static_cast<unsigned long>(
                                               simple.rgpElement[i]->TrustStatus.dwErrorStatus)));
        }
    }

    // 2. The name or address connected to.
    const CertificateNames names = names_of(server.get());
    if (!host_matches(host, names)) {
        Failure f;
        f.kind = FailureKind::name_mismatch;
        f.names = listed_names(names);
        std::string listed;
        for (const auto& n : f.names) listed += (listed.empty() ? "" : ", ") + n;
        f.detail = fmt::format("certificate verify failed ({} mismatch: {} not in [{}])",
                               is_address_literal(host) ? "IP address" : "hostname", host, listed);
        return f;
    }

    // 3. Dates, from the anchor down to the server's certificate.
    for (DWORD i = count; i-- > 0;) {
        const LONG when = CertVerifyTimeValidity(nullptr, element(i)->pCertInfo);
        if (when > 0) {
            return Failure{FailureKind::expired, "certificate verify failed (certificate has expired)", {}, {}};
        }
        if (when < 0) {
            return Failure{FailureKind::not_yet_valid,
                           "certificate verify failed (certificate is not yet valid)", {}, {}};
        }
    }
    return std::nullopt;
}

}  // namespace courier::tls::detail
