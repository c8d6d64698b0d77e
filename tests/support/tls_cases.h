// The verification rules of docs/tls.md as one table of TLS connection cases, run
// in-process against the OpenSSL build (tests/unit/tls_cases_test.cpp) and, through
// the tls_case_server tool and a manifest file, against the Windows build under Wine
// (tests/windows/tls_check.cpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/tls.h"

namespace courier::test {

struct TlsCase {
    std::string name;
    std::filesystem::path server_chain;  // PEM: the server's certificate, then any it sends along
    std::filesystem::path server_key;
    std::string host;                    // what the client connects to
    std::filesystem::path bundle;        // the client's CA bundle
    bool verify = true;
    std::optional<tls::FailureKind> expect;  // nothing: the connection is made
    std::string issuer;                      // expected issuer of a not_trusted failure
    std::vector<std::string> names;          // expected names of a name_mismatch failure
};

// A CA bundle that must fail the start of a program.
struct BadBundle {
    std::string name;
    std::filesystem::path path;  // may not exist
};

// Generates the certificates and bundles into `dir` and gives the cases.
std::vector<TlsCase> make_tls_cases(const std::filesystem::path& dir);
std::vector<BadBundle> make_bad_bundles(const std::filesystem::path& dir);

// The line of 64 KiB and the 10 MB of lines the data cases send and expect back.
std::string long_test_line();
std::string many_test_lines();

// Manifest lines, tab-separated; names joined by ",":
//   case <name> <port> <host> <bundle file> <verify 0|1> <ok|kind> <issuer> <names>
//   bundle <name> <file>
//   echo <port> <host> <bundle file>
//   cut <port> <host> <bundle file>
// Bundle files are named relative to the manifest's folder.
std::string manifest_case_line(const TlsCase& c, unsigned port);

}  // namespace courier::test
