// The host-name and address rules of certificate verification, written once so that
// every TLS implementation of the seam applies the same ones (docs/tls.md).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace courier::tls {

// What a server certificate says it is for.
struct CertificateNames {
    std::vector<std::string> dns;        // DNS subject alternative names, as written
    std::vector<std::string> addresses;  // IP subject alternative names, as text
    std::string common_name;             // the subject's common name ("" when none)
};

// True when `host` is an IPv4 or IPv6 address literal rather than a DNS name.
bool is_address_literal(std::string_view host);

// True when the certificate is issued for `host`: an address only against the IP
// alternative names; a DNS name against the DNS alternative names, or against the
// common name when the certificate has no DNS alternative name. Letters compare
// without case; a wildcard counts only as the whole left-most label of a name with
// at least three labels and stands for exactly one non-empty label.
bool host_matches(std::string_view host, const CertificateNames& names);

// The names a mismatch report lists: the DNS names (or the common name when there
// is none), then the addresses.
std::vector<std::string> listed_names(const CertificateNames& names);

}  // namespace courier::tls
