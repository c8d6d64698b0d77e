// Adds a CA certificate (DER file) to the machine's trusted roots, the "Root"
// system store of the local machine, or takes it out again. Used by scripts/windows
// to trust a test CA in a throwaway Wine prefix for one stage.
// Usage: trust_root.exe add|remove CA.der
#include <windows.h>
// clang-format off
#include <wincrypt.h>
// clang-format on

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int fail(const char* call) {
    std::fprintf(stderr, "trust_root: %s failed: 0x%08lX\n", call, GetLastError());
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring action = argc == 3 ? argv[1] : L"";
    if (action != L"add" && action != L"remove") {
        std::fprintf(stderr, "usage: trust_root.exe add|remove CA.der\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    const std::vector<unsigned char> der((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
    if (der.empty()) {
        std::fprintf(stderr, "trust_root: cannot read the certificate\n");
        return 1;
    }
    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                    CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (root == nullptr) return fail("CertOpenStore");
    int rc = 0;
    if (action == L"add") {
        if (!CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(),
                                              static_cast<DWORD>(der.size()),
                                              CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
            rc = fail("CertAddEncodedCertificateToStore");
        }
    } else {
        PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                             static_cast<DWORD>(der.size()));
        if (wanted == nullptr) {
            rc = fail("CertCreateCertificateContext");
        } else {
            PCCERT_CONTEXT found = CertFindCertificateInStore(
                root, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr);
            CertFreeCertificateContext(wanted);
            // Deleting frees the found context, whatever the result.
            if (found != nullptr && !CertDeleteCertificateFromStore(found)) {
                rc = fail("CertDeleteCertificateFromStore");
            }
        }
    }
    CertCloseStore(root, 0);
    return rc;
}
