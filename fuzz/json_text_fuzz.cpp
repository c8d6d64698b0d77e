// The JSON text writer: whatever it writes of a value, a standard parser reads
// back to the same value; its strings carry any UTF-8 text and refuse the rest. And
// the reader of JSON from outside: the standard parser with a nesting bound.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "service/json_input.h"
#include "service/json_text.h"

using namespace courier;

namespace {

bool plain_one_line_ascii(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // Any bytes as a string value.
    std::string quoted;
    try {
        json::append_string(quoted, bytes);
        if (!plain_one_line_ascii(quoted)) __builtin_trap();
        const auto back = nlohmann::json::parse(quoted);
        if (!back.is_string() || back.get<std::string>() != bytes) __builtin_trap();
    } catch (const json::EncodingError&) {
        // Only bytes that are not UTF-8 are refused; nlohmann must agree.
        try {
            (void)nlohmann::json(std::string(bytes)).dump();
            __builtin_trap();
        } catch (const nlohmann::json::type_error&) {
        }
    }

    // Any JSON document, in both member orders the program keeps, read as input from
    // outside is read: the nesting bound refuses exactly what nests too deeply, and
    // nothing else that the parser reads.
    const auto ordered = json::parse_ordered_or_discard(bytes);
    const bool too_deep = json::find_too_deep(bytes) != std::string_view::npos;
    if (too_deep && !ordered.is_discarded()) __builtin_trap();
    if (!too_deep && ordered.is_discarded() !=
                         nlohmann::ordered_json::parse(bytes, nullptr, false).is_discarded())
        __builtin_trap();
    if (ordered.is_discarded()) return 0;
    std::string text;
    try {
        text = json::dump(ordered);
    } catch (const std::domain_error&) {
        return 0;  // infinities have no JSON form
    }
    if (!plain_one_line_ascii(text)) __builtin_trap();
    const auto back = nlohmann::ordered_json::parse(text, nullptr, false);
    if (back.is_discarded() || back != ordered) __builtin_trap();
    if (json::dump(back) != text) __builtin_trap();

    const auto sorted = json::parse_or_discard(bytes);
    const auto sorted_back = nlohmann::json::parse(json::dump(sorted), nullptr, false);
    if (sorted_back.is_discarded() || sorted_back != sorted) __builtin_trap();
    return 0;
}
