/*
 * Parses JSON text only after a linear scan has shown that its nesting stays within a limit. The
 * scan keeps just a counter, so its own stack use is constant however deep the text goes. Past the
 * limit, one pair of parse functions throws and the other returns a discarded value, just as each
 * pair does for malformed text.
 */
#include "service/json_input.h"

#include <fmt/format.h>

#include <string>

namespace courier::json {

std::size_t find_too_deep(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        switch (text[i]) {
            case '"':
                // Skip the string: a backslash escapes the byte after it.
                for (++i; i < n && text[i] != '"'; ++i)
                    if (text[i] == '\\') ++i;
                break;
            case '[':
            case '{':
                // With max_depth 2, the text "[[[" returns 2, the offset of the third bracket.
                if (++depth > max_depth) return i;
                break;
            case ']':
            case '}':
                // A stray closing bracket must not wrap the unsigned count below zero.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return std::string_view::npos;
}

namespace {

// The parser's own error (its byte position counted from 1), so that every caller's
// handling of text that is not JSON applies unchanged.
[[noreturn]] void refuse_too_deep(std::size_t at) {
    // Offset 256 is reported as byte 257.
    const nlohmann::detail::position_t position{at + 1, at + 1, 0};
    throw nlohmann::json::parse_error::create(
        101, position,
        fmt::format("syntax error while parsing value - nested deeper than {} levels", MAX_DEPTH),
        nullptr);
}

template <typename J>
J parse_checked(std::string_view text) {
    // The scan has to come first, because parsing would already build the nested value.
    const std::size_t at = find_too_deep(text);
    if (at != std::string_view::npos) refuse_too_deep(at);
    return J::parse(text);
}

template <typename J>
J parse_discarding(std::string_view text) {
    if (find_too_deep(text) != std::string_view::npos) return J(J::value_t::discarded);
    return J::parse(text, nullptr, false);
}

}  // namespace

nlohmann::json parse(std::string_view text) { return parse_checked<nlohmann::json>(text); }

nlohmann::ordered_json parse_ordered(std::string_view text) {
    return parse_checked<nlohmann::ordered_json>(text);
}

nlohmann::json parse_or_discard(std::string_view text) {
    return parse_discarding<nlohmann::json>(text);
}

nlohmann::ordered_json parse_ordered_or_discard(std::string_view text) {
    return parse_discarding<nlohmann::ordered_json>(text);
}

}  // namespace courier::json
