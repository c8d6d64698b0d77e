/*
 * Keeps one process-wide verifier behind a mutex and hands out copies, so a caller runs its check
 * outside the lock and a later replacement leaves copies already taken unchanged.
 */
#include "platform/signature.h"

#include <mutex>

namespace courier::platform {

namespace {
std::mutex verifier_mutex;
SignatureVerifier installed_verifier;
}  // namespace

SignatureVerifier signature_verifier() {
    std::lock_guard lock(verifier_mutex);
    // An empty std::function tests false, which selects the built-in check below.
    if (installed_verifier) return installed_verifier;
    return [](const std::string& file, const std::string& ca_bundle) {
        return verify_file_signature(file, ca_bundle);
    };
}

void set_signature_verifier(SignatureVerifier verifier) {
    std::lock_guard lock(verifier_mutex);
    installed_verifier = std::move(verifier);
}

}  // namespace courier::platform
