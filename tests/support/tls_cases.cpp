/*
 * Turns the certificates of make_test_certs and some further ones into a table of connection
 * cases, each with the server's files, the client's host and bundle, and the expected outcome.
 * make_tls_cases generates the files first and then fills the table with their paths, so the
 * folder must last as long as the cases are used. The other functions supply broken bundles, bulk
 * text for data transfer and the text form of a case.
 */
#include "tls_cases.h"

#include <fstream>

#include "test_certs.h"
#include "test_util.h"

namespace courier::test {

namespace fs = std::filesystem;

namespace {

// Joins the files byte for byte in the given order. An empty or missing part throws as well, since
// inserting no characters sets the stream's failbit.
void concat(const std::vector<fs::path>& parts, const fs::path& out) {
    std::ofstream o(out, std::ios::binary);
    for (const auto& p : parts) {
        std::ifstream in(p, std::ios::binary);
        o << in.rdbuf();
    }
    if (!o) throw std::runtime_error("cannot write " + out.string());
}

}  // namespace

std::vector<TlsCase> make_tls_cases(const fs::path& dir) {
    const TestCerts c = make_test_certs(dir);
    // Issues from the trusted CA unless other files are named, and returns the paths of
    // certificate and key. ca and ca_key fall back separately, so pass both or neither.
    auto issue = [&](const std::string& name, CertRequest request,
                     const fs::path& ca = {}, const fs::path& ca_key = {}) {
        issue_cert(ca.empty() ? c.ca_cert : ca, ca_key.empty() ? c.ca_key : ca_key, request,
                   dir / (name + ".pem"), dir / (name + ".key"));
        return std::pair{dir / (name + ".pem"), dir / (name + ".key")};
    };
    const std::vector<std::string> local = {"DNS:localhost", "IP:127.0.0.1"};

    auto other_address = issue("other-address", {"localhost", {"DNS:localhost", "IP:127.0.0.2"}});
    auto address_in_cn = issue("address-in-cn", {"127.0.0.1", {"DNS:wrong.example"}});
    auto cn_only = issue("cn-only", {"localhost", {}});
    auto cn_beside_dns = issue("cn-beside-dns", {"localhost", {"DNS:wrong.example"}});
    // The star needs a label before .localhost, so localhost itself does not match.
    auto wildcard = issue("wildcard-parent", {"localhost", {"DNS:*.localhost"}});
    auto expired = issue("expired", {"localhost", local, Validity::expired});
    auto not_yet = issue("not-yet-valid", {"localhost", local, Validity::not_yet_valid});

    // A CA with the trusted CA's name and a key of its own.
    make_ca_cert("Courier Test CA", dir / "impostor-ca.pem", dir / "impostor-ca.key");
    // The issuer name equals that of the trusted CA, so a comparison of names would let it pass;
    // the key has to decide.
    auto impostor = issue("impostor-server", {"localhost", local}, dir / "impostor-ca.pem",
                          dir / "impostor-ca.key");

    // root -> intermediate -> server
    issue("intermediate-ca", {"Courier Test Intermediate CA", {}, Validity::valid, true});
    auto leaf = issue("via-intermediate", {"localhost", local}, dir / "intermediate-ca.pem",
                      dir / "intermediate-ca.key");
    // The server's own certificate must be first: a chain file is read as that certificate
    // followed by its issuers.
    concat({leaf.first, dir / "intermediate-ca.pem"}, dir / "via-intermediate-chain.pem");

    // The CA that signed the server certificate is second, so the case fails if a client loads
    // just the first one.
    concat({c.untrusted_ca_cert, c.ca_cert}, dir / "two-cas.pem");

    const fs::path bundle = c.ca_cert;
    using K = tls::FailureKind;
    // For not_trusted the expected issuer is that of the last certificate the client can reach.
    // With the intermediate not sent, this is the server certificate, issued by the intermediate
    // CA; with just the intermediate in the bundle, it is the intermediate, issued by Courier Test
    // CA.
    std::vector<TlsCase> cases = {
        {"verified by address", c.server_cert, c.server_key, "127.0.0.1", bundle, true, {}, {}, {}},
        {"verified by name", c.server_cert, c.server_key, "localhost", bundle, true, {}, {}, {}},
        {"certificate for another name", c.wrong_host_cert, c.wrong_host_key, "localhost", bundle,
         true, K::name_mismatch, {}, {"wrong.example"}},
        {"certificate for another address", other_address.first, other_address.second,
         "127.0.0.1", bundle, true, K::name_mismatch, {}, {"localhost", "127.0.0.2"}},
        {"address only in the common name", address_in_cn.first, address_in_cn.second,
         "127.0.0.1", bundle, true, K::name_mismatch, {}, {"wrong.example"}},
        {"common name when no DNS name", cn_only.first, cn_only.second, "localhost", bundle, true,
         {}, {}, {}},
        {"common name ignored beside a DNS name", cn_beside_dns.first, cn_beside_dns.second,
         "localhost", bundle, true, K::name_mismatch, {}, {"wrong.example"}},
        {"wildcard does not cover its parent", wildcard.first, wildcard.second, "localhost",
         bundle, true, K::name_mismatch, {}, {"*.localhost"}},
        {"untrusted CA", c.untrusted_server_cert, c.untrusted_server_key, "127.0.0.1", bundle,
         true, K::not_trusted, "Courier Untrusted Test CA", {}},
        {"CA with the trusted CA's name but another key", impostor.first, impostor.second,
         "localhost", bundle, true, K::not_trusted, "Courier Test CA", {}},
        {"expired", expired.first, expired.second, "localhost", bundle, true, K::expired, {}, {}},
        {"not yet valid", not_yet.first, not_yet.second, "localhost", bundle, true,
         K::not_yet_valid, {}, {}},
        {"chain through an intermediate sent by the server", dir / "via-intermediate-chain.pem",
         leaf.second, "localhost", bundle, true, {}, {}, {}},
        {"intermediate not sent", leaf.first, leaf.second, "localhost", bundle, true,
         K::not_trusted, "Courier Test Intermediate CA", {}},
        {"bundle holding only the intermediate", dir / "via-intermediate-chain.pem", leaf.second,
         "localhost", dir / "intermediate-ca.pem", true, K::not_trusted, "Courier Test CA", {}},
        {"bundle of two CAs", c.server_cert, c.server_key, "localhost", dir / "two-cas.pem", true,
         {}, {}, {}},
        {"verification off accepts an untrusted CA", c.untrusted_server_cert,
         c.untrusted_server_key, "localhost", bundle, false, {}, {}, {}},
        {"verification off accepts a certificate for another name", c.wrong_host_cert,
         c.wrong_host_key, "localhost", bundle, false, {}, {}, {}},
    };
    return cases;
}

std::vector<BadBundle> make_bad_bundles(const fs::path& dir) {
    fs::create_directories(dir);
    write_file(dir / "empty.crt", "");
    write_file(dir / "text.crt", "not a certificate\n");
    write_file(dir / "bad-base64.crt",
               "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
    // Good base64 of bytes that are no certificate.
    write_file(dir / "not-der.crt",
               "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n");
    return {
        {"missing bundle", dir / "missing.crt"},
        {"empty bundle", dir / "empty.crt"},
        {"text bundle", dir / "text.crt"},
        {"PEM block that is not base64", dir / "bad-base64.crt"},
        {"PEM block that is not a certificate", dir / "not-der.crt"},
    };
}

std::string long_test_line() {
    std::string line;
    line.reserve(64 * 1024 + 1);
    // 65536 letters, and with the newline 65537 bytes. The pattern repeats every 26 letters, which
    // does not divide a power of two, so a lost block of such a size shifts the letters and shows.
    for (std::size_t i = 0; line.size() < 64 * 1024; ++i) line.push_back(static_cast<char>('a' + i % 26));
    line.push_back('\n');
    return line;
}

std::string many_test_lines() {
    std::string out;
    out.reserve(10 * 1000 * 1000 + 200);
    for (std::size_t i = 0; out.size() < 10 * 1000 * 1000; ++i) {
        out += "line " + std::to_string(i) + " " + std::string(i % 200, static_cast<char>('A' + i % 26)) + "\n";
    }
    return out;
}

// Empty fields keep their tabs, so the line has nine fields in any case: a successful one ends in
// ok, an empty issuer and empty names. Nothing is escaped, so the texts must not hold a tab or
// newline.
std::string manifest_case_line(const TlsCase& c, unsigned port) {
    std::string names;
    for (const auto& n : c.names) names += (names.empty() ? "" : ",") + n;
    return "case\t" + c.name + "\t" + std::to_string(port) + "\t" + c.host + "\t" +
           c.bundle.filename().string() + "\t" + (c.verify ? "1" : "0") + "\t" +
           (c.expect ? std::string(tls::to_string(*c.expect)) : std::string("ok")) + "\t" +
           c.issuer + "\t" + names + "\n";
}

}  // namespace courier::test
