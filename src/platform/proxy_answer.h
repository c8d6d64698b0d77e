// The head of an HTTP proxy's answer to CONNECT, parsed from the bytes received so
// far. Pure code: no sockets, no allocation beyond the result.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace courier::proxy {

struct Answer {
    int status = 0;       // 100..999
    std::string reason;   // the status line's text, control characters dropped
    // Authentication schemes of the Proxy-Authenticate headers in order, as sent
    // ("Basic", "Negotiate", ...).
    std::vector<std::string> schemes;
    std::size_t head_size = 0;  // bytes up to and including the empty line
};

enum class ParseStatus { incomplete, complete, malformed };

struct ParseResult {
    ParseStatus status = ParseStatus::incomplete;
    Answer answer;      // complete only
    std::string error;  // malformed only
};

// `received` starts at the first byte of the answer. Lines end with CRLF or a bare
// LF; the head ends at the first empty line. Incomplete while no empty line came
// (the caller bounds the size). Malformed: a status line that is not
// "HTTP/1.x NNN ...", a header line without a colon, or a NUL byte in the head.
ParseResult parse_answer(std::string_view received);

// The schemes named in one Proxy-Authenticate value (challenges separated by commas,
// with parameters and quoted strings between them).
std::vector<std::string> challenge_schemes(std::string_view value);

}  // namespace courier::proxy
