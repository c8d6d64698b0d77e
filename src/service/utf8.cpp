/*
 * Converts between UTF-8, code points and UTF-16, and repairs ill-formed text instead of failing.
 * Reading UTF-8 rests on decode(), whose length of 0 marks a bad sequence; callers that repair
 * then replace one byte and try again at the next. Writing UTF-8 goes through append(), which
 * cannot emit a surrogate or an out-of-range value.
 */
#include "service/utf8.h"

namespace courier::utf8 {

Decoded decode(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[pos + k]); };
    const unsigned char c = byte(0);
    if (c < 0x80) return {c, 1};
    std::size_t length;
    char32_t cp;
    // Allowed range of the second byte, narrowed where the first byte would otherwise
    // allow an overlong form, a surrogate or a value above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only start overlong forms, so they fall to the last branch with stray
    // continuation bytes and F5 to FF.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return {};
    }
    // Must precede the reads of later bytes; pos < size keeps the subtraction from wrapping.
    if (text.size() - pos < length) return {};
    if (byte(1) < lo || byte(1) > hi) return {};
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return {};
        // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (byte(k) & 0x3F);
    }
    return {cp, length};
}

std::size_t find_invalid(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        // ASCII runs are the common case.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = sequence_length(text, i);
        if (n == 0) return i;
        i += n;
    }
    return std::string_view::npos;
}

void append(std::string& out, char32_t cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = REPLACEMENT;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A truncated "a" E2 82 becomes "a" and two U+FFFD, one per bad byte. Each replacement takes three
// bytes, so the result can outgrow the reserved size and reallocate.
std::string to_valid(std::string text) {
    std::size_t bad = find_invalid(text);
    if (bad == std::string_view::npos) return text;
    std::string out(text, 0, bad);
    out.reserve(text.size() + 8);
    for (std::size_t i = bad; i < text.size();) {
        const std::size_t n = sequence_length(text, i);
        if (n == 0) {
            append(out, REPLACEMENT);
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

std::size_t count_code_points(std::string_view valid_text) {
    std::size_t n = 0;
    // Counts the bytes that are not continuation bytes: 61 E2 82 AC gives 2.
    for (unsigned char c : valid_text) n += (c & 0xC0) != 0x80;
    return n;
}

std::u16string to_utf16(std::string_view text) {
    std::u16string out;
    // Enough for any input: a sequence of one to three bytes gives one unit, four bytes give two,
    // and a bad byte gives one.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode(text, i);
        char32_t cp = d.code_point;
        if (d.length == 0) {
            cp = REPLACEMENT;
            ++i;
        } else {
            i += d.length;
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and whose low ten bits 0x200
            // give DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string from_utf16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Reverses the split in to_utf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            // The extra increment skips the low surrogate.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        append(out, cp);  // a lone surrogate becomes U+FFFD
    }
    return out;
}

}  // namespace courier::utf8
