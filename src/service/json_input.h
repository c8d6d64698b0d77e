// JSON that comes from outside the process (the version document, the server's
// lines, the endpoint's records, whatever a tool reads from them) is parsed only
// through these functions. They read exactly what nlohmann's parser reads, except
// that nesting deeper than MAX_DEPTH is refused like any other text that is not
// JSON. Copying, comparing, writing and destroying a parsed value recurse once per
// level, so without the bound a small document nested deeply enough would exhaust
// the stack of whichever thread touches it.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace courier::json {

// Deepest nesting of arrays and objects accepted: the top-level value is level 1.
// The documents of this system nest a handful of levels; a level costs a few hundred
// bytes of stack in the recursions above, so 256 levels stay far inside the smallest
// thread stack the programs use.
inline constexpr std::size_t MAX_DEPTH = 256;

// The byte offset of the "[" or "{" that opens a level deeper than `max_depth`, or
// npos when there is none. Exact for any text that is JSON; for text that is not,
// the parser refuses it anyway.
std::size_t find_too_deep(std::string_view text, std::size_t max_depth = MAX_DEPTH);

// Throw nlohmann::json::parse_error (a nlohmann::json::exception) for text that is not
// JSON or nests too deeply.
nlohmann::json parse(std::string_view text);
nlohmann::ordered_json parse_ordered(std::string_view text);

// The same without exceptions for refused text: a value whose is_discarded() is true.
nlohmann::json parse_or_discard(std::string_view text);
nlohmann::ordered_json parse_ordered_or_discard(std::string_view text);

}  // namespace courier::json
