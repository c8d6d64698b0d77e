// Throw-away PKI for TLS tests: a trusted CA with a server certificate for
// localhost / 127.0.0.1, a second CA that nobody trusts with the same kind of
// server certificate, and a certificate of the trusted CA for a wrong host name.
// All keys are EC P-256, all files PEM.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace courier::test {

struct TestCerts {
    std::filesystem::path dir;
    // The CA the client side trusts (use it as the CA bundle).
    std::filesystem::path ca_cert;
    std::filesystem::path ca_key;
    // Signed by ca_cert; SAN DNS:localhost and IP:127.0.0.1.
    std::filesystem::path server_cert;
    std::filesystem::path server_key;
    // A second, unrelated CA and a server certificate it signed (same SANs):
    // fails verification against ca_cert.
    std::filesystem::path untrusted_ca_cert;
    std::filesystem::path untrusted_ca_key;
    std::filesystem::path untrusted_server_cert;
    std::filesystem::path untrusted_server_key;
    // Signed by ca_cert but only for DNS:wrong.example: fails the host check.
    std::filesystem::path wrong_host_cert;
    std::filesystem::path wrong_host_key;
};

// Generates all of the above into `dir` (created when missing), with fixed file
// names (ca.pem, ca.key, server.pem, server.key, untrusted-ca.pem, ...).
// Certificates are valid from an hour ago for a year. Throws on failure.
TestCerts make_test_certs(const std::filesystem::path& dir);

enum class Validity { valid, expired, not_yet_valid };

struct CertRequest {
    std::string common_name;
    // subjectAltName entries ("DNS:localhost", "IP:127.0.0.1"); none: the common name only.
    std::vector<std::string> names;
    Validity validity = Validity::valid;
    bool is_ca = false;  // an intermediate CA instead of a server certificate
    // Where the issuer's certificate may be fetched (authority information access,
    // "CA Issuers"); none when empty.
    std::string issuer_url = {};
};

// Issues a certificate from a CA (cert and key files, PEM) as requested; a new EC key.
void issue_cert(const std::filesystem::path& ca_cert, const std::filesystem::path& ca_key,
                const CertRequest& request, const std::filesystem::path& cert_out,
                const std::filesystem::path& key_out);

// A self-signed CA of that common name.
void make_ca_cert(const std::string& common_name, const std::filesystem::path& cert_out,
                  const std::filesystem::path& key_out);

// Issues one more server certificate from a CA of make_test_certs. `names` are
// subjectAltName entries such as "DNS:localhost" or "IP:127.0.0.1"; an expired
// certificate ended a day ago.
void issue_server_cert(const std::filesystem::path& ca_cert, const std::filesystem::path& ca_key,
                       const std::vector<std::string>& names, const std::filesystem::path& cert_out,
                       const std::filesystem::path& key_out, bool expired = false);

}  // namespace courier::test
