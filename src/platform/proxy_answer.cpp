#include "platform/proxy_answer.h"

#include <algorithm>
#include <cctype>

namespace courier::proxy {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

bool same_name(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

bool is_token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The next line of `head` from `pos`, without its line end; pos moves past it.
std::string_view next_line(std::string_view head, std::size_t& pos) {
    const auto nl = head.find('\n', pos);
    std::string_view line = head.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? head.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

ParseResult malformed(std::string error) {
    ParseResult r;
    r.status = ParseStatus::malformed;
    r.error = std::move(error);
    return r;
}

}  // namespace

std::vector<std::string> challenge_schemes(std::string_view value) {
    // Split at commas outside quoted strings; an element whose first token is not
    // followed by "=" starts a challenge and names its scheme.
    std::vector<std::string> out;
    std::size_t start = 0;
    bool quoted = false;
    for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i < value.size()) {
            const char c = value[i];
            if (quoted) {
                if (c == '\\') {
                    ++i;
                } else if (c == '"') {
                    quoted = false;
                }
                continue;
            }
            if (c == '"') {
                quoted = true;
                continue;
            }
            if (c != ',') continue;
        }
        const std::string_view element = trim(value.substr(start, std::min(i, value.size()) - start));
        start = i + 1;
        std::size_t n = 0;
        while (n < element.size() && is_token_char(element[n])) ++n;
        if (n == 0) continue;
        std::string_view after = element.substr(n);
        while (!after.empty() && is_blank(after.front())) after.remove_prefix(1);
        // "realm=..." is a parameter of the challenge before; "Negotiate abc==" and a
        // bare "NTLM" are challenges.
        if (!after.empty() && after.front() == '=') continue;
        out.emplace_back(element.substr(0, n));
    }
    return out;
}

ParseResult parse_answer(std::string_view received) {
    // The end of the head: the first empty line.
    std::size_t end = std::string_view::npos;
    for (std::size_t pos = 0; pos < received.size();) {
        const auto nl = received.find('\n', pos);
        if (nl == std::string_view::npos) break;
        const std::size_t len = nl - pos;
        if (len == 0 || (len == 1 && received[pos] == '\r')) {
            end = nl + 1;
            break;
        }
        pos = nl + 1;
    }
    const std::string_view seen = end == std::string_view::npos ? received : received.substr(0, end);
    if (seen.find('\0') != std::string_view::npos) return malformed("a NUL byte in the answer");
    // A status line can be judged before the head is whole.
    constexpr std::string_view prefix = "HTTP/1.";
    const std::size_t check = std::min(seen.size(), prefix.size());
    if (seen.substr(0, check) != prefix.substr(0, check)) {
        return malformed("the answer does not begin with HTTP/1.x");
    }
    if (end == std::string_view::npos) return {};

    const std::string_view head = received.substr(0, end);
    std::size_t pos = 0;
    const std::string_view status_line = next_line(head, pos);
    // "HTTP/1.x NNN reason"
    if (status_line.size() < 12 || !std::isdigit(static_cast<unsigned char>(status_line[7])) ||
        status_line[8] != ' ') {
        return malformed("the status line is not HTTP/1.x NNN");
    }
    int status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        const char c = status_line[i];
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return malformed("the status line is not HTTP/1.x NNN");
        }
        status = status * 10 + (c - '0');
    }
    if (status < 100 || (status_line.size() > 12 && status_line[12] != ' ')) {
        return malformed("the status line is not HTTP/1.x NNN");
    }
    ParseResult result;
    result.status = ParseStatus::complete;
    result.answer.status = status;
    for (const char c : trim(status_line.substr(12))) {
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) result.answer.reason += c;
    }
    for (;;) {
        const std::string_view line = next_line(head, pos);
        if (line.empty()) break;
        if (is_blank(line.front())) continue;  // an obsolete folded continuation
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return malformed("a header line without a name and a colon");
        }
        const std::string_view name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), is_token_char)) {
            return malformed("a header name that is not a token");
        }
        if (same_name(name, "Proxy-Authenticate")) {
            for (auto& scheme : challenge_schemes(line.substr(colon + 1))) {
                result.answer.schemes.push_back(std::move(scheme));
            }
        }
    }
    result.answer.head_size = end;
    return result;
}

}  // namespace courier::proxy
