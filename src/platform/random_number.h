// Large random integers as decimal text. GMP on POSIX; Boost.Multiprecision on
// Windows, where GMP has no build of ours (header-only, converted to decimal by
// halving the digits recursively so that it stays within a few times GMP's cost).
#pragma once

#include <memory>
#include <string>

namespace courier::platform {

// A generator of integers uniform in [0, 2^bits), seeded from the system's entropy.
// Not shared between threads: each user makes its own.
class RandomNumbers {
public:
    explicit RandomNumbers(unsigned bits);
    ~RandomNumbers();
    RandomNumbers(const RandomNumbers&) = delete;
    RandomNumbers& operator=(const RandomNumbers&) = delete;

    // The next number, in decimal without leading zeros ("0" for zero).
    std::string next_decimal();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The library behind RandomNumbers, for reports and benchmarks.
const char* random_numbers_library();

}  // namespace courier::platform
