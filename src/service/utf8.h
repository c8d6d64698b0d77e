// UTF-8 text: well-formedness, decoding, encoding and the conversions to and from
// UTF-16 that the database side needs. Well-formed means the shortest form of a code
// point up to U+10FFFF that is not a surrogate; anything else is ill-formed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace courier::utf8 {

// U+FFFD, which stands in for ill-formed input where text is repaired.
inline constexpr char32_t REPLACEMENT = 0xFFFD;

// One decoded code point and the bytes it took; length 0 for an ill-formed sequence.
struct Decoded {
    char32_t code_point = 0;
    std::size_t length = 0;
};

// The code point whose sequence starts at text[pos] (pos < size).
Decoded decode(std::string_view text, std::size_t pos);
// Bytes of the well-formed sequence at text[pos], or 0.
inline std::size_t sequence_length(std::string_view text, std::size_t pos) {
    return decode(text, pos).length;
}
// Offset of the first byte that does not begin a well-formed sequence, or npos.
std::size_t find_invalid(std::string_view text);
inline bool is_valid(std::string_view text) { return find_invalid(text) == std::string_view::npos; }

// Appends the UTF-8 form of a code point; surrogates and values above U+10FFFF
// append U+FFFD.
void append(std::string& out, char32_t code_point);
// The text with every byte that does not begin a well-formed sequence replaced by
// U+FFFD; the text itself when it is well formed.
std::string to_valid(std::string text);
// Code points in well-formed text.
std::size_t count_code_points(std::string_view valid_text);

// UTF-16 forms. Ill-formed bytes become U+FFFD, one per byte; an unpaired surrogate
// becomes U+FFFD.
std::u16string to_utf16(std::string_view text);
std::string from_utf16(std::u16string_view text);

}  // namespace courier::utf8
