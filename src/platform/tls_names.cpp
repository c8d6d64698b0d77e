/*
 * Decides whether a host fits the names a certificate carries, and gathers those names for a
 * report. host_matches parses the host as an IP address first, and the outcome picks the list it
 * is held against, so an address never reaches the wildcard rules of dns_matches. Nothing is
 * looked up and no state is kept.
 */
#include "platform/tls_names.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace courier::tls {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool dns_matches(std::string_view host, std::string_view pattern) {
    if (host.empty() || pattern.empty()) return false;
    if (!pattern.starts_with("*.")) {
        // A star anywhere else is no wildcard and matches only itself, which no host is.
        if (pattern.find('*') != std::string_view::npos) return false;
        return equal_nocase(host, pattern);
    }
    const std::string_view rest = pattern.substr(1);  // ".example.com"
    // "*.com" would cover a whole top-level domain: refused.
    if (rest.find('.', 1) == std::string_view::npos) return false;
    if (rest.find('*') != std::string_view::npos) return false;
    // For "*.example.com", host "a.example.com" has its first dot at 1 and ".example.com" is
    // compared. "a.b.example.com" leaves ".b.example.com" and fails, and ".example.com" has an
    // empty first label.
    const auto dot = host.find('.');
    if (dot == 0 || dot == std::string_view::npos) return false;
    return equal_nocase(host.substr(dot), rest);
}

}  // namespace

bool is_address_literal(std::string_view host) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(std::string(host), ec);
    return !ec;
}

bool host_matches(std::string_view host, const CertificateNames& names) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(host), ec);
    if (!ec) {
        return std::any_of(names.addresses.begin(), names.addresses.end(), [&](const std::string& a) {
            boost::system::error_code aec;
            // Both sides are compared parsed, so two spellings of one IPv6 address are equal. An
            // entry that does not parse matches nothing.
            const auto listed = boost::asio::ip::make_address(a, aec);
            // Bytes only: an IPv6 zone ("%eth0") is local and not in certificates.
            if (aec || listed.is_v4() != address.is_v4()) return false;
            return listed.is_v4() ? listed.to_v4() == address.to_v4()
                                  : listed.to_v6().to_bytes() == address.to_v6().to_bytes();
        });
    }
    // One DNS entry is enough to rule out the common name, even when no entry matches.
    if (!names.dns.empty()) {
        return std::any_of(names.dns.begin(), names.dns.end(),
                           [&](const std::string& pattern) { return dns_matches(host, pattern); });
    }
    return dns_matches(host, names.common_name);
}

std::vector<std::string> listed_names(const CertificateNames& names) {
    std::vector<std::string> out = names.dns;
    if (out.empty() && !names.common_name.empty()) out.push_back(names.common_name);
    out.insert(out.end(), names.addresses.begin(), names.addresses.end());
    return out;
}

}  // namespace courier::tls
