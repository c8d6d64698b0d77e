// PEM bundles through OpenSSL.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

#include "platform/certificates.h"

namespace courier::platform {

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

std::string one_line(const X509_NAME* name) {
    std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    if (!out) throw CertificateError("out of memory");
    // With ESC_MSB cleared, non-ASCII letters stay UTF-8 instead of becoming escapes such as
    // \C3\A9 for an accented e.
    X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    // The data belongs to the BIO and has no terminating zero, so it is copied by length before
    // out is freed.
    return std::string(data, static_cast<std::size_t>(size));
}

std::chrono::system_clock::time_point to_time_point(const ASN1_TIME* time) {
    struct tm tm {};
    if (ASN1_TIME_to_tm(time, &tm) != 1)
        throw CertificateError("certificate with an unreadable date");
    // The fields are in UTC and timegm reads them so; mktime would shift them by the local time
    // zone.
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

std::vector<CertificateInfo> read_pem_certificates(const std::string& path) {
    std::unique_ptr<BIO, BioFree> in(BIO_new_file(path.c_str(), "rb"));
    if (!in) throw CertificateError("cannot open " + path);
    std::vector<CertificateInfo> out;
    for (;;) {
        // The error queue belongs to the thread and may hold entries from earlier OpenSSL calls,
        // which would be mistaken below for the outcome of this read.
        ERR_clear_error();
        // The reader passes over blocks of other kinds, such as private keys.
        std::unique_ptr<X509, X509Free> cert(
            PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
        if (!cert) {
            const unsigned long err = ERR_peek_last_error();
            ERR_clear_error();
            // The end of the file reads as "no start line"; anything else is a broken block.
            if (err == 0 || ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
            // Throwing drops the certificates already read, so the caller gets the whole list or
            // none of it.
            throw CertificateError("a certificate in " + path + " cannot be decoded");
        }
        CertificateInfo info;
        info.subject = one_line(X509_get_subject_name(cert.get()));
        info.issuer = one_line(X509_get_issuer_name(cert.get()));
        info.not_before = to_time_point(X509_get0_notBefore(cert.get()));
        info.not_after = to_time_point(X509_get0_notAfter(cert.get()));
        out.push_back(std::move(info));
    }
    return out;
}

}  // namespace courier::platform
