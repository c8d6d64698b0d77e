// The one writer of every JSON text the agent produces: one line, ", " and ": "
// separators, ASCII only (lowercase \u escapes, surrogate pairs), integers of any
// size, floats in the shortest round-trip form (2.0, 0.5, 1e-05, 1.5e+16).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace courier::json {

// Text that is not valid UTF-8 has no JSON form.
class EncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Appends a quoted, escaped JSON string of UTF-8 text; throws EncodingError on bytes
// that are not UTF-8.
void append_string(std::string& out, std::string_view utf8);
// Appends the shortest round-trip form; NaN and infinities throw std::domain_error.
void append_double(std::string& out, double value);
// Appends the decimal form of an integer.
void append_integer(std::string& out, std::int64_t value);

// Streaming writer: separators are placed automatically.
//   Writer w; w.begin_object(); w.key("a"); w.value(1); w.end_object(); w.str()
class Writer {
public:
    Writer() = default;
    explicit Writer(std::string buffer) : out_(std::move(buffer)) { out_.clear(); }

    Writer& begin_array();
    Writer& end_array();
    Writer& begin_object();
    Writer& end_object();
    Writer& key(std::string_view name);
    Writer& key(std::int64_t name);  // integer keys are written as their decimal text

    Writer& value(std::string_view text);
    Writer& value(const char* text) { return value(std::string_view(text)); }
    Writer& value(const std::string& text) { return value(std::string_view(text)); }
    Writer& value(bool b);
    Writer& value(std::nullptr_t);
    Writer& value(double d);
    Writer& value(float f) { return value(static_cast<double>(f)); }
    template <typename T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
    Writer& value(T n) {
        if constexpr (std::is_signed_v<T>)
            return int_value(static_cast<std::int64_t>(n));
        else
            return uint_value(static_cast<std::uint64_t>(n));
    }
    // An integer given as decimal digits (optionally signed), of any size.
    Writer& big_integer(std::string_view digits);
    // A whole value given as JSON text already written by these rules.
    Writer& raw(std::string_view json_text);
    // Any parsed JSON value, members in their stored order.
    Writer& value(const nlohmann::ordered_json& v);
    Writer& value(const nlohmann::json& v);

    const std::string& str() const& { return out_; }
    std::string str() && { return std::move(out_); }
    std::string& buffer() { return out_; }
    void clear() {
        out_.clear();
        first_.clear();
        is_object_.clear();
        after_key_ = false;
    }

private:
    Writer& int_value(std::int64_t n);
    Writer& uint_value(std::uint64_t n);
    void separator();
    template <typename J>
    void write_json(const J& v);

    std::string out_;
    // One entry per open container: true until its first element is written.
    std::vector<bool> first_;
    // One entry per open container: true for an object.
    std::vector<bool> is_object_;
    bool after_key_ = false;
};

// Whole texts.
std::string dump(const nlohmann::ordered_json& v);
std::string dump(const nlohmann::json& v);
std::string quote(std::string_view utf8);

}  // namespace courier::json
