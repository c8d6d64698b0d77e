/*
 * Replaces process starting and signature checking while an UpdateSeams object lives, and builds
 * real PE programs whose signatures can be checked. The constructor hooks two lambdas into the
 * platform layer; they append each call to lists that the accessors copy out under the same mutex,
 * so the code under test may call them from other threads. make_signed_programs uses none of that
 * state: it runs external tools in a fixed order, because later steps read files that earlier ones
 * left in dir.
 */
#include "fake_update_seams.h"

#include <fmt/format.h>

#include <fstream>
#include <stdexcept>

#include "platform/process.h"
#include "platform/signature.h"
#include "process_util.h"
#include "test_util.h"

namespace courier::test {

UpdateSeams::UpdateSeams() {
    platform::set_process_starter(
        [this](const std::string& program, const std::vector<std::string>& args) {
            std::lock_guard lock(mutex_);
            started_.push_back({program, args});
        });
    platform::set_signature_verifier([this](const std::string& file, const std::string& ca) {
        std::optional<bool> verdict;
        {
            std::lock_guard lock(mutex_);
            verified_.push_back(file);
            verdict = verdict_;
        }
        // The verdict was copied under the lock, which is free again here, so a slow real check
        // does not block the accessors. A verdict of false gives {false, "rejected by the test"};
        // an empty one falls through to the real verifier.
        if (verdict) {
            return platform::SignatureCheck{*verdict, *verdict ? "" : "rejected by the test"};
        }
        return platform::verify_file_signature(file, ca);
    });
}

UpdateSeams::~UpdateSeams() {
    // The installed lambdas hold `this`, so they are replaced with empty functions before the
    // members go.
    platform::set_process_starter({});
    platform::set_signature_verifier({});
}

void UpdateSeams::set_verdict(std::optional<bool> trusted) {
    std::lock_guard lock(mutex_);
    verdict_ = trusted;
}

std::vector<StartedProcess> UpdateSeams::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

std::vector<std::string> UpdateSeams::verified() const {
    std::lock_guard lock(mutex_);
    return verified_;
}

namespace {

void run_tool(std::vector<std::string> argv) {
    const auto result = run_process(argv);
    // A child ended by a signal, a timeout kill included, reports 128 + the signal number, so it
    // fails here too.
    if (result.exit_code != 0) {
        throw std::runtime_error(
            fmt::format("{} failed ({}): {}{}", argv[0], result.exit_code, result.out, result.err));
    }
}

}  // namespace

SignedPrograms make_signed_programs(const TestCerts& certs, const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const auto p = [&](const char* name) { return (dir / name).string(); };

    write_file(dir / "prog.s", ".globl _start\n.text\n_start:\n    xor %eax, %eax\n    ret\n");
    run_tool({"as", "--64", "-o", p("prog.o"), p("prog.s")});
    run_tool({"ld", "-m", "i386pep", "--subsystem", "console", "-e", "_start", "-o",
              p("unsigned.exe"), p("prog.o")});

    write_file(dir / "codesign.ext",
               "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
               "extendedKeyUsage=codeSigning\n");
    run_tool({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out",
              p("codesign.key")});
    run_tool({"openssl", "req", "-new", "-key", p("codesign.key"), "-subj",
              "/CN=Courier Test Signer", "-out", p("codesign.csr")});
    // -CAserial keeps the serial file in dir instead of beside the CA certificate.
    run_tool({"openssl", "x509", "-req", "-in", p("codesign.csr"), "-CA", certs.ca_cert.string(),
              "-CAkey", certs.ca_key.string(), "-CAcreateserial", "-CAserial", p("ca.srl"), "-days",
              "30", "-extfile", p("codesign.ext"), "-out", p("codesign.pem")});
    run_tool({"osslsigncode", "sign", "-certs", p("codesign.pem"), "-key", p("codesign.key"), "-in",
              p("unsigned.exe"), "-out", p("signed.exe")});

    // Change one byte of the code section (file offset 0x400) of a signed copy.
    std::filesystem::copy_file(dir / "signed.exe", dir / "tampered.exe",
                               std::filesystem::copy_options::overwrite_existing);
    {
        std::fstream f(dir / "tampered.exe", std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(0x400);
        char c = 0;
        f.get(c);
        // A file stream needs a seek between a read and a write, and get() has moved past the
        // byte. XOR with a non-zero value changes the byte whatever it was: 0x31 becomes 0x6b.
        f.seekp(0x400);
        f.put(static_cast<char>(c ^ 0x5a));
        if (!f) throw std::runtime_error("cannot change tampered.exe");
    }
    return {dir / "unsigned.exe", dir / "signed.exe", dir / "tampered.exe"};
}

}  // namespace courier::test
