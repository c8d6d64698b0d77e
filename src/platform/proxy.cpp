#include "platform/proxy.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>

namespace courier::proxy {

std::string Endpoint::display() const {
    const bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + port;
}

std::string_view to_string(FailureKind kind) {
    switch (kind) {
        case FailureKind::unreachable:
            return "unreachable";
        case FailureKind::auth_required:
            return "auth_required";
        case FailureKind::auth_unsupported:
            return "auth_unsupported";
        case FailureKind::refused:
            return "refused";
        case FailureKind::too_long:
            return "too_long";
        case FailureKind::too_slow:
            return "too_slow";
        case FailureKind::malformed:
            return "malformed";
    }
    return "malformed";
}

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool valid_host(std::string_view host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == ':' || c == '%';
    });
}

}  // namespace

bool is_loopback_destination(std::string_view host) {
    if (!host.empty() && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::string name = lower(host);
    if (name == "localhost" || name == "localhost." ||
        (name.size() > 10 && name.ends_with(".localhost"))) {
        return true;
    }
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(name, ec);
    if (ec) return false;
    if (address.is_loopback()) return true;
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
            .is_loopback();
    }
    return false;
}

std::optional<std::string> https_entry_of_proxy_list(std::string_view list) {
    std::optional<std::string> plain;
    std::size_t pos = 0;
    while (pos < list.size()) {
        const auto end = std::min(list.find_first_of("; \t", pos), list.size());
        const std::string_view entry = list.substr(pos, end - pos);
        pos = end + 1;
        if (entry.empty()) continue;
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) {
            if (!plain) plain = std::string(entry);
        } else if (lower(entry.substr(0, eq)) == "https" && eq + 1 < entry.size()) {
            return std::string(entry.substr(eq + 1));
        }
    }
    return plain;
}

Endpoint parse_proxy_url(std::string_view url, bool allow_userinfo, bool scheme_optional) {
    std::string_view rest = url;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
    const auto scheme_end = rest.find("://");
    if (scheme_end != std::string_view::npos) {
        const std::string scheme = lower(rest.substr(0, scheme_end));
        if (scheme != "http") {
            throw std::invalid_argument("only an http:// proxy is supported, not " + scheme +
                                        "://");
        }
        rest.remove_prefix(scheme_end + 3);
    } else if (!scheme_optional) {
        throw std::invalid_argument("a proxy address has the form http://host:port");
    }
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.find_first_of("/?#") != std::string_view::npos) {
        throw std::invalid_argument("a proxy address has no path");
    }
    Endpoint out;
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        if (!allow_userinfo) {
            throw std::invalid_argument(
                "a user name or password in the proxy address is not accepted here: give them "
                "as proxy_user and proxy_password");
        }
        const std::string_view info = rest.substr(0, at);
        const auto colon = info.find(':');
        out.user = percent_decode(info.substr(0, colon));
        if (colon != std::string_view::npos) out.password = percent_decode(info.substr(colon + 1));
        rest.remove_prefix(at + 1);
    }
    std::string_view port;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) throw std::invalid_argument("a bracket is not closed");
        out.host = std::string(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
        if (!rest.empty() && rest.front() != ':') throw std::invalid_argument("bad proxy host");
        if (!rest.empty()) port = rest.substr(1);
    } else {
        const auto colon = rest.rfind(':');
        if (colon == std::string_view::npos) {
            throw std::invalid_argument("the proxy address names no port");
        }
        out.host = std::string(rest.substr(0, colon));
        port = rest.substr(colon + 1);
        if (out.host.find(':') != std::string::npos) {
            throw std::invalid_argument("an IPv6 proxy address is written in brackets");
        }
    }
    if (!valid_host(out.host)) throw std::invalid_argument("the proxy address names no host");
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(port)) == 0 || std::stoi(std::string(port)) > 65535) {
        throw std::invalid_argument("the proxy port is not a number from 1 to 65535");
    }
    out.port = std::string(port);
    return out;
}

}  // namespace courier::proxy
