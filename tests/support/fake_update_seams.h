// Test seams of the update attempt: a process starter that only records, a
// signature verifier that records and then either answers with a fixed verdict
// or asks the real one, and real Authenticode-signed test programs.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test_certs.h"

namespace courier::test {

struct StartedProcess {
    std::string program;
    std::vector<std::string> args;
};

// Installs both seams for the object's life.
class UpdateSeams {
public:
    UpdateSeams();
    ~UpdateSeams();
    UpdateSeams(const UpdateSeams&) = delete;
    UpdateSeams& operator=(const UpdateSeams&) = delete;

    // A fixed verdict for every file; nullopt passes each file to the platform's
    // real verifier (the default).
    void set_verdict(std::optional<bool> trusted);

    std::vector<StartedProcess> started() const;
    // Files handed to the verifier, in order.
    std::vector<std::string> verified() const;

private:
    mutable std::mutex mutex_;
    std::optional<bool> verdict_;
    std::vector<StartedProcess> started_;
    std::vector<std::string> verified_;
};

// A tiny Windows program, unsigned, signed with a code-signing certificate that
// the test CA issued, and the signed one with one byte of its code changed.
struct SignedPrograms {
    std::filesystem::path unsigned_exe;
    std::filesystem::path signed_exe;
    std::filesystem::path tampered_exe;
};

// Builds them in dir with binutils (as, ld -m i386pep), openssl and osslsigncode.
// Throws std::runtime_error when a tool fails.
SignedPrograms make_signed_programs(const TestCerts& certs, const std::filesystem::path& dir);

}  // namespace courier::test
