// The few cryptographic primitives the product needs outside TLS: HMAC-SHA256,
// bytes from the system's secure random generator, and a comparison whose time does
// not depend on where two byte strings differ. POSIX builds use OpenSSL, Windows
// builds the system's CNG (BCrypt); no header of either reaches callers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace courier::platform {

// The platform refused a cryptographic operation (no random bytes, no HMAC).
class CryptoError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t SHA256_BYTES = 32;
using Sha256Digest = std::array<std::uint8_t, SHA256_BYTES>;

// HMAC-SHA256 of `message` under `key` (any length, empty included). Throws
// CryptoError.
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

// Fills `out` from the system's cryptographically secure generator. Throws
// CryptoError; never returns predictable bytes.
void secure_random_bytes(std::uint8_t* out, std::size_t size);

// True when both strings are equal. The time taken depends on the lengths only,
// never on the contents; a length difference is not treated as a secret.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace courier::platform
