// The head of a proxy's answer to CONNECT, as it arrives in pieces: the parser never
// reads past its input, and what it decides holds together with what it decided on
// the bytes before (a head judged complete is judged the same on exactly its bytes,
// none of its shorter prefixes is complete, and a prefix judged malformed stays so).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/proxy_answer.h"

using namespace courier::proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly `size` bytes, so that ASan sees any read past the end.
    const std::string input(reinterpret_cast<const char*>(data), size);
    const ParseResult whole = parse_answer(input);
    if (whole.status == ParseStatus::complete) {
        const Answer& a = whole.answer;
        if (a.head_size == 0 || a.head_size > size) __builtin_trap();
        if (a.status < 100 || a.status > 999) __builtin_trap();
        for (const char c : a.reason) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();
        }
        for (const auto& scheme : a.schemes) {
            if (scheme.empty()) __builtin_trap();
        }
        const ParseResult head = parse_answer(std::string_view(input).substr(0, a.head_size));
        if (head.status != ParseStatus::complete || head.answer.status != a.status ||
            head.answer.schemes != a.schemes || head.answer.head_size != a.head_size) {
            __builtin_trap();
        }
    }
    // Prefixes at a few cut points, as reads of a socket would deliver them.
    const std::size_t end = whole.status == ParseStatus::complete ? whole.answer.head_size : size;
    for (std::size_t cut : {std::size_t{1}, end / 3, end / 2, end - (end > 0 ? 1 : 0)}) {
        if (cut >= end) continue;
        const ParseResult part = parse_answer(std::string_view(input).substr(0, cut));
        if (part.status == ParseStatus::complete) __builtin_trap();
        if (part.status == ParseStatus::malformed && whole.status != ParseStatus::malformed) {
            __builtin_trap();
        }
    }
    return 0;
}
