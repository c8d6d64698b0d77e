// Reading the certificates of a PEM bundle, for tools that explain an installation
// (which certificates the programs trust and until when). The programs' own trust
// decisions are in the TLS layer, not here.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace courier::platform {

struct CertificateInfo {
    std::string subject;  // one line, e.g. "CN=Example Root CA, O=Example"
    std::string issuer;
    std::chrono::system_clock::time_point not_before;
    std::chrono::system_clock::time_point not_after;
};

// The bundle cannot be opened or holds something that is not a certificate.
class CertificateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Every certificate of a PEM file, in file order. A file without any PEM certificate
// gives an empty list; a block that does not decode throws CertificateError.
std::vector<CertificateInfo> read_pem_certificates(const std::string& path);

}  // namespace courier::platform
