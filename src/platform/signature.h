// Authenticode check of a downloaded program before anything starts it.
#pragma once

#include <functional>
#include <string>

namespace courier::platform {

struct SignatureCheck {
    // True only for a file whose signature is present, intact and trusted.
    bool trusted = false;
    // Why not, for the log (empty when trusted).
    std::string detail;
};

// The platform's own verification. Windows: WinVerifyTrust with the system's
// trust and revocation (an offline answer accepted), and the signer's chain must
// hold a certificate of update-signers.crt, the vendor's, in ca_bundle's folder
// (ca_bundle itself is not used). Elsewhere: osslsigncode against ca_bundle only
// (the program is COURIER_OSSLSIGNCODE when that variable is set and not empty).
// Never throws for a bad file; a verifier that cannot run counts as not trusted.
SignatureCheck verify_file_signature(const std::string& file, const std::string& ca_bundle);

using SignatureVerifier =
    std::function<SignatureCheck(const std::string& file, const std::string& ca_bundle)>;

// verify_file_signature unless a test has installed another verifier.
SignatureVerifier signature_verifier();
// Installs a verifier for the whole process; an empty one restores the default.
void set_signature_verifier(SignatureVerifier verifier);

}  // namespace courier::platform
