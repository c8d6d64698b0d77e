// HMAC-SHA256 and random bytes on OpenSSL.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>

#include "platform/crypto.h"

namespace courier::platform {

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
    // HMAC takes the key length as an int, so a longer key would be cut or turn negative in the
    // cast below.
    if (key.size() > static_cast<std::size_t>(INT_MAX))
        throw CryptoError("HMAC key too long");
    Sha256Digest mac{};
    unsigned int mac_len = 0;
    // A null key pointer with length 0 is refused by some OpenSSL versions.
    static const unsigned char empty = 0;
    const auto* key_bytes =
        key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data());
    // A default string_view has a null data pointer, so an empty message gets the same valid
    // address; with length 0 the byte behind it is never read.
    const auto* data = message.empty() ? &empty : reinterpret_cast<const unsigned char*>(message.data());
    // A null result or any length but 32 throws, so the zeroed array is never returned as a
    // digest.
    if (HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()), data, message.size(),
             mac.data(), &mac_len) == nullptr ||
        mac_len != mac.size())
        throw CryptoError("HMAC-SHA256 failed");
    return mac;
}

void secure_random_bytes(std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        // RAND_bytes counts in int, so a larger request is filled in several calls; a size of 0
        // makes none.
        const int chunk = size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
        if (RAND_bytes(out, chunk) != 1) throw CryptoError("no secure random bytes");
        out += chunk;
        size -= static_cast<std::size_t>(chunk);
    }
}

}  // namespace courier::platform
