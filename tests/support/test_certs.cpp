/*
 * Makes the keys and certificates that the TLS tests use, with OpenSSL and without calling outside
 * tools. Each certificate, CA or server, is built and signed in make_cert; the functions around it
 * load the issuer from PEM files, make a fresh key and write the results as PEM. Certificates are
 * passed between steps as files, so a CA must be written before anything can be issued from it. A
 * failing OpenSSL call ends in a std::runtime_error that carries OpenSSL's own message when there
 * is one.
 */
#include "test_certs.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace courier::test {

namespace {

// One deleter for all the OpenSSL types held in unique_ptr here; the pointer's type selects the
// matching free function.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

// Reports the oldest queued OpenSSL error and then empties the queue, so that leftovers do not
// turn up in the message of a later failure.
[[noreturn]] void fail(const std::string& what) {
    unsigned long code = ERR_get_error();
    char text[256] = "";
    if (code) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    throw std::runtime_error("test certificates: " + what + (code ? std::string(": ") + text : ""));
}

// Hands the value back, so a call that returns a pointer can be checked right where its result is
// used or given to an owner.
template <typename T>
T check(T value, const std::string& what) {
    if (!value) fail(what);
    return value;
}

// Tests for a positive result rather than for 1, because X509_sign returns the signature's length
// on success.
void check_ok(int rc, const std::string& what) {
    if (rc <= 0) fail(what);
}

Key new_key() { return Key(check(EVP_EC_gen("P-256"), "EC key generation")); }

// X509_add_ext stores a copy, so the extension made here is still freed on return. Position -1
// appends it.
void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
    std::unique_ptr<X509_EXTENSION, Free> ext(
        check(X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()), "extension " + value));
    check_ok(X509_add_ext(cert, ext.get(), -1), "add extension");
}

// Whether both integers of the certificate's ECDSA signature take the full width of
// the curve. Wine's crypt32 turns the signature into r||s without padding the integers
// to that width, so it rejects a valid signature whose r or s happens to begin with a
// zero byte (about one in 128); the certificates made here avoid those.
bool full_width_signature(const X509* cert, EVP_PKEY* issuer_key) {
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert);
    // d2i_ECDSA_SIG moves the pointer it is given, hence a local one; the bytes still belong to
    // the certificate.
    const unsigned char* der = ASN1_STRING_get0_data(signature);
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
        check(d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature)), "ECDSA signature"),
        &ECDSA_SIG_free);
    // The width comes from the issuer's key, since that key made the signature. For P-256 it is
    // (256 + 7) / 8 = 32 bytes; BN_num_bytes does not count leading zero bytes, so an r of 31
    // bytes fails the test.
    const int width = (EVP_PKEY_get_bits(issuer_key) + 7) / 8;
    return BN_num_bytes(ECDSA_SIG_get0_r(sig.get())) == width &&
           BN_num_bytes(ECDSA_SIG_get0_s(sig.get())) == width;
}

// Borrowed pointers: the caller keeps both objects alive until make_cert returns.
struct Issuer {
    X509* cert;     // null: self-signed
    EVP_PKEY* key;  // null: self-signed
};

// A certificate for `key`: a CA, or a TLS server certificate with those
// subjectAltNames (none: the common name only).
Cert make_cert(EVP_PKEY* key, const std::string& common_name, const std::vector<std::string>& names,
               Issuer issuer, Validity validity, bool is_ca, const std::string& issuer_url = {}) {
    Cert cert(check(X509_new(), "X509_new"));
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    check_ok(X509_set_version(cert.get(), 2), "version");

    std::unique_ptr<BIGNUM, Free> serial(check(BN_new(), "BN_new"));
    // Random serials tell apart the certificates of one CA without a stored counter. At 63 bits
    // the number fits in eight bytes with the sign bit clear.
    check_ok(BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "serial");
    check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())), "serial");

    const long day = 24 * 3600;
    // Offsets in seconds from now. A valid certificate begins an hour back, so a clock slightly
    // behind still accepts it; an expired one ran from two days ago to one day ago.
    long not_before = -3600, not_after = 365 * day;
    if (validity == Validity::expired) {
        not_before = -2 * day;
        not_after = -day;
    } else if (validity == Validity::not_yet_valid) {
        not_before = day;
        not_after = 2 * day;
    }
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before), "notBefore");
    check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after), "notAfter");

    X509_NAME* subject = X509_get_subject_name(cert.get());
    check_ok(X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("Courier Tests"), -1,
                                        -1, 0),
             "subject O");
    check_ok(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                        -1, -1, 0),
             "subject CN");
    // For a self-signed certificate the issuer is the certificate itself, so its subject must be
    // complete before the name is copied as issuer name below.
    X509* issuer_cert = issuer.cert ? issuer.cert : cert.get();
    EVP_PKEY* issuer_key = issuer.key ? issuer.key : key;
    check_ok(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert)), "issuer");
    check_ok(X509_set_pubkey(cert.get(), key), "public key");

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Gives the extension code both certificates, from which it derives the key identifiers added
    // further down.
    X509V3_set_ctx(&ctx, issuer_cert, cert.get(), nullptr, nullptr, 0);
    if (is_ca) {
        add_ext(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        std::string san;
        for (const auto& n : names) san += (san.empty() ? "" : ",") + n;
        add_ext(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_ext(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
        if (!san.empty()) add_ext(cert.get(), &ctx, NID_subject_alt_name, san);
    }
    if (!issuer_url.empty())
        add_ext(cert.get(), &ctx, NID_info_access, "caIssuers;URI:" + issuer_url);
    // The hash is taken from the public key set above. The authority identifier copies the
    // issuer's subject key identifier, which in a self-signed certificate is the one added here,
    // so this line has to come first.
    add_ext(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    add_ext(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");

    // Each signing draws a new nonce, so a few tries give a full-width signature.
    for (int attempt = 0;; ++attempt) {
        // Signing comes last because the signature covers everything set before it; a change
        // afterwards would make it invalid. Signing again only replaces the signature, while key,
        // serial and extensions stay.
        check_ok(X509_sign(cert.get(), issuer_key, EVP_sha256()), "sign");
        if (full_width_signature(cert.get(), issuer_key)) break;
        if (attempt == 100) fail("no full-width signature in 100 tries");
    }
    return cert;
}

void write_cert(const std::filesystem::path& path, X509* cert) {
    std::unique_ptr<BIO, Free> bio(check(BIO_new_file(path.c_str(), "w"), "open " + path.string()));
    check_ok(PEM_write_bio_X509(bio.get(), cert), "write " + path.string());
}

// No cipher is given, so the key is stored unencrypted and can be read back without a passphrase.
void write_key(const std::filesystem::path& path, EVP_PKEY* key) {
    std::unique_ptr<BIO, Free> bio(check(BIO_new_file(path.c_str(), "w"), "open " + path.string()));
    check_ok(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
             "write " + path.string());
}

Cert read_cert(const std::filesystem::path& path) {
    std::unique_ptr<BIO, Free> bio(check(BIO_new_file(path.c_str(), "r"), "open " + path.string()));
    return Cert(
        check(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), "read " + path.string()));
}

// Meant for unencrypted keys such as write_key makes: with no callback, OpenSSL would ask for a
// passphrase on the terminal.
Key read_key(const std::filesystem::path& path) {
    std::unique_ptr<BIO, Free> bio(check(BIO_new_file(path.c_str(), "r"), "open " + path.string()));
    return Key(check(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                     "read " + path.string()));
}

void make_ca(const std::string& name, const std::filesystem::path& cert_out,
             const std::filesystem::path& key_out) {
    Key key = new_key();
    Cert cert = make_cert(key.get(), name, {}, Issuer{nullptr, nullptr}, Validity::valid, true);
    write_cert(cert_out, cert.get());
    write_key(key_out, key.get());
}

}  // namespace

void issue_server_cert(const std::filesystem::path& ca_cert, const std::filesystem::path& ca_key,
                       const std::vector<std::string>& names, const std::filesystem::path& cert_out,
                       const std::filesystem::path& key_out, bool expired) {
    // Has to precede names.front(), which is undefined on an empty vector.
    if (names.empty()) throw std::invalid_argument("issue_server_cert: no subjectAltName");
    CertRequest request;
    // Drops the type prefix: in "DNS:localhost" the colon is at 3, so the name starts at 4.
    // Without a colon, npos + 1 wraps to 0 and the whole text is used.
    request.common_name = names.front().substr(names.front().find(':') + 1);
    request.names = names;
    request.validity = expired ? Validity::expired : Validity::valid;
    issue_cert(ca_cert, ca_key, request, cert_out, key_out);
}

void issue_cert(const std::filesystem::path& ca_cert, const std::filesystem::path& ca_key,
                const CertRequest& request, const std::filesystem::path& cert_out,
                const std::filesystem::path& key_out) {
    // ca_key must belong to ca_cert: the issuer name and key identifier come from the certificate,
    // the signature from the key. Both objects live to the end of the function because Issuer only
    // points to them. With request.is_ca set, the files written can serve as the issuer in a
    // further call.
    Cert issuer_cert = read_cert(ca_cert);
    Key issuer_key = read_key(ca_key);
    Key key = new_key();
    Cert cert = make_cert(key.get(), request.common_name, request.names,
                          Issuer{issuer_cert.get(), issuer_key.get()}, request.validity,
                          request.is_ca, request.issuer_url);
    write_cert(cert_out, cert.get());
    write_key(key_out, key.get());
}

void make_ca_cert(const std::string& common_name, const std::filesystem::path& cert_out,
                  const std::filesystem::path& key_out) {
    make_ca(common_name, cert_out, key_out);
}

TestCerts make_test_certs(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    TestCerts c;
    c.dir = dir;
    c.ca_cert = dir / "ca.pem";
    c.ca_key = dir / "ca.key";
    c.server_cert = dir / "server.pem";
    c.server_key = dir / "server.key";
    c.untrusted_ca_cert = dir / "untrusted-ca.pem";
    c.untrusted_ca_key = dir / "untrusted-ca.key";
    c.untrusted_server_cert = dir / "untrusted-server.pem";
    c.untrusted_server_key = dir / "untrusted-server.key";
    c.wrong_host_cert = dir / "wrong-host.pem";
    c.wrong_host_key = dir / "wrong-host.key";

    const std::vector<std::string> local = {"DNS:localhost", "IP:127.0.0.1"};
    // Both CAs come first, since issue_server_cert reads them back from disk.
    make_ca("Courier Test CA", c.ca_cert, c.ca_key);
    make_ca("Courier Untrusted Test CA", c.untrusted_ca_cert, c.untrusted_ca_key);
    issue_server_cert(c.ca_cert, c.ca_key, local, c.server_cert, c.server_key);
    // Same names as the trusted server certificate, so a client that rejects it does so because of
    // the issuer.
    issue_server_cert(c.untrusted_ca_cert, c.untrusted_ca_key, local, c.untrusted_server_cert,
                      c.untrusted_server_key);
    // The reverse case: issued by the trusted CA, but for a name that does not match the local
    // server.
    issue_server_cert(c.ca_cert, c.ca_key, {"DNS:wrong.example"}, c.wrong_host_cert,
                      c.wrong_host_key);
    return c;
}

}  // namespace courier::test
