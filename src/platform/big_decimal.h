// Decimal text of big integers of Boost.Multiprecision, in time close to n log n
// divisions instead of cpp_int's own quadratic conversion.
#pragma once

#include <boost/multiprecision/cpp_int.hpp>
#include <string>

namespace courier::platform {

// Decimal digits of x without leading zeros ("0" for zero; a minus sign first when negative).
std::string decimal_text(const boost::multiprecision::cpp_int& x);

}  // namespace courier::platform
