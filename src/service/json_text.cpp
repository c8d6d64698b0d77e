/*
 * Builds JSON text by appending to a single string. Free functions turn strings and numbers into
 * text, while Writer adds the punctuation and tracks the open containers in two parallel stacks,
 * with a flag for a key that awaits its value. Values and opening brackets go through separator()
 * first, which places the comma or rejects an object member without a key. Calls must nest: a key
 * before each member's value, and the end call that matches the begin. dump() walks a whole parsed
 * tree through a Writer by recursion.
 */
#include "service/json_text.h"
#include "service/utf8.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string>

namespace courier::json {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Bytes that go into a string unchanged: printable ASCII except '"' and '\'.
constexpr std::array<bool, 256> make_plain_table() {
    // Entries from 0x7f up stay false, so DEL and every byte of a multi-byte character leave the
    // fast path in append_string().
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x7f; ++c) t[c] = true;
    t['"'] = false;
    t['\\'] = false;
    return t;
}
constexpr std::array<bool, 256> PLAIN = make_plain_table();

void append_unit(std::string& out, unsigned unit) {
    char buf[6] = {'\\',
                   'u',
                   HEX[(unit >> 12) & 0xf],
                   HEX[(unit >> 8) & 0xf],
                   HEX[(unit >> 4) & 0xf],
                   HEX[unit & 0xf]};
    out.append(buf, sizeof(buf));
}

void append_escaped_ascii(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        default:
            append_unit(out, c);
            break;
    }
}

template <typename Int>
void append_int(std::string& out, Int n) {
    // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
    // room and its error code needs no check.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof(buf), n);
    out.append(buf, res.ptr);
}

}  // namespace

void append_string(std::string& out, std::string_view utf8) {
    // Kept so that invalid input can cut the output back to what the caller passed in, opening
    // quote included.
    const std::size_t start = out.size();
    out.reserve(start + utf8.size() + 2);
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* const begin = p;
    const auto* const end = p + utf8.size();
    // First byte not yet copied. Plain bytes are only stepped over, then copied in one append when
    // an escape or the end is reached.
    const auto* run = p;
    while (p < end) {
        const unsigned char c = *p;
        if (PLAIN[c]) {
            ++p;
            continue;
        }
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        if (c < 0x80) {
            append_escaped_ascii(out, c);
            ++p;
        } else {
            const auto decoded = utf8::decode(utf8, static_cast<std::size_t>(p - begin));
            char32_t cp = decoded.code_point;
            const std::size_t len = decoded.length;
            if (len == 0) {
                out.resize(start);
                throw EncodingError("text is not valid UTF-8 at byte " + std::to_string(p - begin));
            }
            // JSON escapes hold 16 bits, so higher code points become a surrogate pair. U+1F600
            // less 0x10000 is 0xf600; its upper bits give 0xd83d and its low ten bits 0xde00.
            if (cp >= 0x10000) {
                cp -= 0x10000;
                append_unit(out, 0xd800 + (cp >> 10));
                append_unit(out, 0xdc00 + (cp & 0x3ff));
            } else {
                append_unit(out, cp);
            }
            p += len;
        }
        // The escaped character is already written; without this step the next append would copy
        // its raw bytes as well.
        run = p;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    out.push_back('"');
}

void append_integer(std::string& out, std::int64_t value) { append_int(out, value); }

void append_double(std::string& out, double value) {
    if (!std::isfinite(value)) throw std::domain_error("NaN and infinities have no JSON form");

    // The shortest digits that read back to the same value, as d[.ddd]e±XX.
    char sci[40];
    auto res = std::to_chars(sci, sci + sizeof(sci), value, std::chars_format::scientific);
    const char* p = sci;
    const bool negative = *p == '-';
    if (negative) ++p;
    char digits[20];
    int n = 0;
    // Collects the digits without the point: 1.5e+16 leaves "15", n = 2 and, below, exponent 16. A
    // double needs at most 17 digits here.
    while (*p != 'e') {
        if (*p != '.') digits[n++] = *p;
        ++p;
    }
    ++p;  // 'e'
    int exponent = 0;
    // from_chars accepts a minus sign but not a plus, so the plus is skipped.
    std::from_chars(*p == '+' ? p + 1 : p, res.ptr, exponent);

    // Written before the zero test, so negative zero comes out as -0.0.
    if (negative) out.push_back('-');
    if (digits[0] == '0') {  // zero has a single digit
        out.append("0.0");
        return;
    }
    // Plain notation covers exponents -4 to 15: 0.0001 is written out, while 0.00001 becomes
    // 1e-05.
    if (exponent >= -4 && exponent < 16) {
        if (exponent >= 0) {
            // For 1500, digits "15" and exponent 3 give four integer digits: "15", two zeros, then
            // ".0" to keep it a float. For 12.5, "125" is split after two digits.
            const int int_digits = exponent + 1;
            if (n <= int_digits) {
                out.append(digits, static_cast<std::size_t>(n));
                out.append(static_cast<std::size_t>(int_digits - n), '0');
                out.append(".0");
            } else {
                out.append(digits, static_cast<std::size_t>(int_digits));
                out.push_back('.');
                out.append(digits + int_digits, static_cast<std::size_t>(n - int_digits));
            }
        } else {
            out.append("0.");
            // 0.0015 has exponent -3, so two zeros go between the point and "15".
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out.append(digits, static_cast<std::size_t>(n));
        }
        return;
    }
    out.push_back(digits[0]);
    if (n > 1) {
        out.push_back('.');
        out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out.push_back('0');
    append_int(out, magnitude);
}

void Writer::separator() {
    // key() has already placed the comma and cleared the first-element flag, so the value follows
    // directly.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (first_.empty()) return;
    if (is_object_.back()) throw std::logic_error("JSON object member written without a key");
    if (first_.back())
        first_.back() = false;
    else
        out_.append(", ");
}

Writer& Writer::begin_array() {
    separator();
    out_.push_back('[');
    first_.push_back(true);
    is_object_.push_back(false);
    return *this;
}

Writer& Writer::end_array() {
    if (first_.empty() || is_object_.back())
        throw std::logic_error("end_array without an open array");
    first_.pop_back();
    is_object_.pop_back();
    out_.push_back(']');
    return *this;
}

Writer& Writer::begin_object() {
    separator();
    out_.push_back('{');
    first_.push_back(true);
    is_object_.push_back(true);
    return *this;
}

Writer& Writer::end_object() {
    // The after_key_ test stops an object from closing on a key that has no value.
    if (first_.empty() || !is_object_.back() || after_key_)
        throw std::logic_error("end_object without an open object or after a key");
    first_.pop_back();
    is_object_.pop_back();
    out_.push_back('}');
    return *this;
}

Writer& Writer::key(std::string_view name) {
    if (first_.empty() || !is_object_.back() || after_key_)
        throw std::logic_error("key outside an object or after a key");
    if (first_.back())
        first_.back() = false;
    else
        out_.append(", ");
    append_string(out_, name);
    out_.append(": ");
    after_key_ = true;
    return *this;
}

Writer& Writer::key(std::int64_t name) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof(buf), name);
    return key(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

Writer& Writer::value(std::string_view text) {
    // Encode first: a failure leaves the writer as it was.
    const std::size_t mark = out_.size();
    const bool first = !first_.empty() && first_.back();
    const bool after_key = after_key_;
    separator();
    try {
        append_string(out_, text);
    } catch (...) {
        // The mark predates separator(), so a comma it added goes too. With the flags restored,
        // the caller can write another value in the same place.
        out_.resize(mark);
        if (!first_.empty()) first_.back() = first;
        after_key_ = after_key;
        throw;
    }
    return *this;
}

Writer& Writer::value(bool b) {
    separator();
    out_.append(b ? "true" : "false");
    return *this;
}

Writer& Writer::value(std::nullptr_t) {
    separator();
    out_.append("null");
    return *this;
}

Writer& Writer::value(double d) {
    // Tested before separator(), since the same test in append_double() would come after a comma
    // was written.
    if (!std::isfinite(d)) throw std::domain_error("NaN and infinities have no JSON form");
    separator();
    append_double(out_, d);
    return *this;
}

Writer& Writer::int_value(std::int64_t n) {
    separator();
    append_int(out_, n);
    return *this;
}

Writer& Writer::uint_value(std::uint64_t n) {
    separator();
    append_int(out_, n);
    return *this;
}

Writer& Writer::big_integer(std::string_view digits) {
    std::string_view text = digits;
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) throw std::invalid_argument("not a decimal integer: empty");
    for (char c : text)
        if (c < '0' || c > '9')
            throw std::invalid_argument("not a decimal integer: " + std::string(digits));
    // JSON allows no leading zeros and no plus sign.
    const auto nonzero = text.find_first_not_of('0');
    // Text of zeros alone becomes "0"; otherwise the leading zeros go. "-007" gives -7 and "-0"
    // gives 0.
    text = nonzero == std::string_view::npos ? std::string_view("0") : text.substr(nonzero);
    separator();
    if (negative && text != "0") out_.push_back('-');
    out_.append(text);
    return *this;
}

// The text is not checked, so the caller must pass exactly one complete value.
Writer& Writer::raw(std::string_view json_text) {
    separator();
    out_.append(json_text);
    return *this;
}

template <typename J>
void Writer::write_json(const J& v) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
        case value_t::null:
            value(nullptr);
            break;
        case value_t::boolean:
            value(v.template get<bool>());
            break;
        case value_t::number_integer:
            int_value(v.template get<std::int64_t>());
            break;
        case value_t::number_unsigned:
            uint_value(v.template get<std::uint64_t>());
            break;
        case value_t::number_float:
            value(v.template get<double>());
            break;
        case value_t::string:
            value(std::string_view(v.template get_ref<const std::string&>()));
            break;
        case value_t::array:
            begin_array();
            // Recursion goes as deep as the value is nested.
            for (const auto& element : v) write_json(element);
            end_array();
            break;
        case value_t::object:
            begin_object();
            for (auto it = v.begin(); it != v.end(); ++it) {
                key(it.key());
                write_json(it.value());
            }
            end_object();
            break;
        case value_t::binary:
        case value_t::discarded:
            // Whatever was written before this value stays in the buffer.
            throw std::domain_error("binary or discarded JSON values have no text form");
    }
}

Writer& Writer::value(const nlohmann::ordered_json& v) {
    write_json(v);
    return *this;
}

Writer& Writer::value(const nlohmann::json& v) {
    write_json(v);
    return *this;
}

std::string dump(const nlohmann::ordered_json& v) {
    Writer w;
    w.value(v);
    // The move selects the overload of str() that hands over the buffer instead of copying it.
    return std::move(w).str();
}

std::string dump(const nlohmann::json& v) {
    Writer w;
    w.value(v);
    return std::move(w).str();
}

std::string quote(std::string_view utf8) {
    std::string out;
    append_string(out, utf8);
    return out;
}

}  // namespace courier::json
