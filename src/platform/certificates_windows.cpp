// PEM bundles through CryptoAPI.
#include <windows.h>
// After windows.h, which it builds on.
#include <wincrypt.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>

#include "platform/certificates.h"
#include "platform/file_path.h"

namespace courier::platform {

namespace {

struct ContextFree {
    void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};

std::string narrow(const std::wstring& text) {
    // The conversion fails for a length of zero, so empty text is answered first.
    if (text.empty()) return {};
    // The first call only measures. The length is passed explicitly, so n counts no terminating
    // zero and out needs no trimming.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

std::string name_text(CERT_NAME_BLOB* blob) {
    // The reverse flag turns the encoded order around: a name stored as country, organization,
    // common name is written with the common name first.
    const DWORD flags = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
    const DWORD n = CertNameToStrW(X509_ASN_ENCODING, blob, flags, nullptr, 0);
    // n counts the terminating zero, so 1 means an empty name. A name of 10 characters gives n =
    // 11, and the resize below takes the zero off again.
    if (n <= 1) return {};
    std::wstring out(n, L'\0');
    CertNameToStrW(X509_ASN_ENCODING, blob, flags, out.data(), n);
    out.resize(n - 1);
    return narrow(out);
}

std::chrono::system_clock::time_point to_time_point(const FILETIME& ft) {
    // 100-ns intervals since 1601-01-01; the Unix epoch is 11644473600 s later.
    ULARGE_INTEGER value;
    value.LowPart = ft.dwLowDateTime;
    value.HighPart = ft.dwHighDateTime;
    // The cast comes before the subtraction, so dates before 1970 become negative instead of
    // wrapping. A quotient of 11644473600 gives 0, and fractions of a second are dropped.
    const long long seconds = static_cast<long long>(value.QuadPart / 10000000ULL) - 11644473600LL;
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

}  // namespace

std::vector<CertificateInfo> read_pem_certificates(const std::string& path) {
    std::ifstream in(path_from_utf8(path), std::ios::binary);
    if (!in) throw CertificateError("cannot open " + path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    static constexpr std::string_view BEGIN = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view END = "-----END CERTIFICATE-----";
    std::vector<CertificateInfo> out;
    std::size_t pos = 0;
    while ((pos = text.find(BEGIN, pos)) != std::string::npos) {
        const std::size_t end = text.find(END, pos);
        if (end == std::string::npos) {
            throw CertificateError("a certificate in " + path + " cannot be decoded");
        }
        const std::string block = text.substr(pos, end + END.size() - pos);
        pos = end + END.size();

        DWORD size = 0;
        if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                                  CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
            throw CertificateError("a certificate in " + path + " cannot be decoded");
        }
        std::string der(size, '\0');
        if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                                  CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()),
                                  &size, nullptr, nullptr)) {
            throw CertificateError("a certificate in " + path + " cannot be decoded");
        }
        std::unique_ptr<const CERT_CONTEXT, ContextFree> cert(
            CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                         reinterpret_cast<const BYTE*>(der.data()), size));
        if (!cert) throw CertificateError("a certificate in " + path + " cannot be decoded");
        CertificateInfo info;
        info.subject = name_text(&cert->pCertInfo->Subject);
        info.issuer = name_text(&cert->pCertInfo->Issuer);
        info.not_before = to_time_point(cert->pCertInfo->NotBefore);
        info.not_after = to_time_point(cert->pCertInfo->NotAfter);
        out.push_back(std::move(info));
    }
    return out;
}

}  // namespace courier::platform
