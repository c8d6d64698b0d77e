/*
 * Draws random integers with GMP and returns them as decimal text. The generator state and one
 * reusable number live in Impl, which seeds the state once on construction and frees both at the
 * end.
 */
#include "platform/random_number.h"

#include <gmp.h>

#include <random>

namespace courier::platform {

// GMP's C types wrapped so that every path frees them.
struct RandomNumbers::Impl {
    unsigned bits;
    gmp_randstate_t state;
    mpz_t value;
    explicit Impl(unsigned b) : bits(b) {
        gmp_randinit_default(state);
        // Seeded with 256 bits of the system's entropy.
        std::random_device device;
        mpz_t seed;
        mpz_init(seed);
        for (int i = 0; i < 8; ++i) {
            // Shifts the seed up by 32 bits and puts the next draw in the low end.
            mpz_mul_2exp(seed, seed, 32);
            mpz_add_ui(seed, seed, device());
        }
        gmp_randseed(state, seed);
        mpz_clear(seed);
        mpz_init(value);
    }
    ~Impl() {
        mpz_clear(value);
        gmp_randclear(state);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
};

RandomNumbers::RandomNumbers(unsigned bits) : impl_(std::make_unique<Impl>(bits)) {}
RandomNumbers::~RandomNumbers() = default;

std::string RandomNumbers::next_decimal() {
    mpz_urandomb(impl_->value, impl_->state, impl_->bits);  // uniform in [0, 2^bits)
    // The size leaves out sign and NUL, hence the 2 spare bytes; it may also be one digit too
    // large, so the resize below cuts at the NUL.
    std::string out(mpz_sizeinbase(impl_->value, 10) + 2, '\0');
    mpz_get_str(out.data(), 10, impl_->value);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

const char* random_numbers_library() { return "GMP"; }

}  // namespace courier::platform
