// Exact decimal numbers as the database driver delivers them, rewritten in the
// canonical scientific-string form: all digits kept (12.50, -0.0100), exponent form
// with a capital E once the adjusted exponent falls below -6 or the exponent is
// positive (1.23E-8, 1.2E+4).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace courier {

class DecimalFormatError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Appends the scientific string of `decimal`, a number written as
// [sign] digits [. digits] [E [sign] digits] (either digit run may be empty, not both),
// or NaN / Infinity / Inf with an optional sign. Throws DecimalFormatError otherwise,
// leaving `out` unchanged.
void append_scientific_string(std::string& out, std::string_view decimal);

inline std::string to_scientific_string(std::string_view decimal) {
    std::string out;
    append_scientific_string(out, decimal);
    return out;
}

}  // namespace courier
