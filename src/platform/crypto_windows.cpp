// HMAC-SHA256 and random bytes on the system's CNG (bcrypt.dll). Needs bcrypt.lib.
#include <windows.h>
// clang-format off
#include <bcrypt.h>
// clang-format on

#include <climits>
#include <cstdio>
#include <string>

#include "platform/crypto.h"

#ifdef _MSC_VER
#pragma comment(lib, "bcrypt.lib")
#endif

namespace courier::platform {

namespace {

// Every BCrypt call goes through here: a failure becomes a CryptoError naming the call
// and its NTSTATUS.
void check(NTSTATUS status, const char* call) {
    // Warning and error codes have the top bit set, which makes them negative as a signed
    // NTSTATUS; success and informational codes pass.
    if (status < 0) {
        // The longest name passed here, BCryptOpenAlgorithmProvider, gives 27 + 20 + 8 + 1 = 56
        // characters, and snprintf would cut a longer one.
        char text[96];
        std::snprintf(text, sizeof text, "%s failed (NTSTATUS 0x%08lx)", call,
                      static_cast<unsigned long>(status));
        throw CryptoError(text);
    }
}

// Refuses a size that the 32-bit ULONG cannot hold: 4294967301 bytes would otherwise be passed on
// as 5, and the HMAC would cover only those.
ULONG ulong_size(std::size_t size, const char* what) {
    if (size > static_cast<std::size_t>(ULONG_MAX)) throw CryptoError(std::string(what) + " too long");
    return static_cast<ULONG>(size);
}

// One owner per native handle.
class AlgorithmHandle {
  public:
    // The HMAC flag lets hashes made from this provider take a key. When opening fails the
    // constructor throws, so the destructor never sees a null handle.
    AlgorithmHandle() {
        check(BCryptOpenAlgorithmProvider(&handle_, BCRYPT_SHA256_ALGORITHM, nullptr,
                                          BCRYPT_ALG_HANDLE_HMAC_FLAG),
              "BCryptOpenAlgorithmProvider");
    }
    ~AlgorithmHandle() { BCryptCloseAlgorithmProvider(handle_, 0); }
    AlgorithmHandle(const AlgorithmHandle&) = delete;
    AlgorithmHandle& operator=(const AlgorithmHandle&) = delete;
    BCRYPT_ALG_HANDLE get() const { return handle_; }

  private:
    BCRYPT_ALG_HANDLE handle_ = nullptr;
};

// One HMAC computation: the key goes in at creation, after which only message bytes are fed.
class HashHandle {
  public:
    HashHandle(const AlgorithmHandle& algorithm, std::string_view key) {
        // The object buffer is allocated by the system (pbHashObject null, Windows 7+).
        auto* key_bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
        check(BCryptCreateHash(algorithm.get(), &handle_, nullptr, 0, key.empty() ? nullptr : key_bytes,
                               ulong_size(key.size(), "HMAC key"), 0),
              "BCryptCreateHash");
    }
    ~HashHandle() { BCryptDestroyHash(handle_); }
    HashHandle(const HashHandle&) = delete;
    HashHandle& operator=(const HashHandle&) = delete;
    BCRYPT_HASH_HANDLE get() const { return handle_; }

  private:
    BCRYPT_HASH_HANDLE handle_ = nullptr;
};

}  // namespace

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
    AlgorithmHandle algorithm;
    // Locals are destroyed in reverse order, so the hash goes before the provider it came from,
    // also when a later call throws.
    HashHandle hash(algorithm, key);
    // Without any data the finish below yields the HMAC of the empty message, and no null pointer
    // is passed.
    if (!message.empty())
        check(BCryptHashData(hash.get(), reinterpret_cast<PUCHAR>(const_cast<char*>(message.data())),
                             ulong_size(message.size(), "HMAC message"), 0),
              "BCryptHashData");
    Sha256Digest mac{};
    // The output size must equal the digest length, 32. Finishing ends the hash object, so each
    // call creates its own.
    check(BCryptFinishHash(hash.get(), mac.data(), static_cast<ULONG>(mac.size()), 0),
          "BCryptFinishHash");
    return mac;
}

void secure_random_bytes(std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        const ULONG chunk = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
        // A null algorithm handle is accepted only together with the system-preferred flag.
        check(BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG),
              "BCryptGenRandom");
        out += chunk;
        size -= chunk;
    }
}

}  // namespace courier::platform
