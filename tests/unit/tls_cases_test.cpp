// The certificate rules of docs/tls.md and the data path of tls::Stream against the
// in-process OpenSSL test server. The Windows build runs the same table under Wine
// (tests/windows/tls_check.cpp with the tls_case_server tool).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "platform/tls.h"
#include "platform/tls_names.h"
#include "test_certs.h"
#include "test_util.h"
#include "tls_cases.h"
#include "tls_test_server.h"

namespace courier {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// What one connection attempt came to. A TlsError keeps its details in failure and any other
// std::exception leaves only its text in other_error, so the two are never both set.
struct Outcome {
    bool connected = false;
    std::optional<tls::Failure> failure;
    std::string other_error;
};

// Runs one connect on a private loop and blocks until it is over. The coroutine captures the
// locals by reference, which holds because io.run() returns only after it has finished.
Outcome connect_once(tls::Context& context, const std::string& host, unsigned port) {
    asio::io_context io;
    Outcome outcome;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Exceptions have to be caught inside the coroutine: detached drops them, and a failed
            // attempt would come back as an Outcome with nothing set.
            try {
                auto stream = co_await tls::Stream::connect(context, host, std::to_string(port));
                outcome.connected = stream->is_open();
                co_await stream->async_shutdown();
            } catch (const tls::TlsError& e) {
                outcome.failure = e.failure();
            } catch (const std::exception& e) {
                outcome.other_error = e.what();
            }
        },
        asio::detached);
    io.run();
    return outcome;
}

// Text for assertion messages. A blank follows each name, so the names a and b print as "names=a b
// detail=...".
std::string describe(const Outcome& o) {
    if (o.connected) return "connected";
    if (o.failure) {
        std::string names;
        for (const auto& n : o.failure->names) names += n + " ";
        return std::string(tls::to_string(o.failure->kind)) + " issuer=" + o.failure->issuer +
               " names=" + names + "detail=" + o.failure->detail;
    }
    return "error: " + o.other_error;
}

class TlsCases : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, so the certificates of one test don't meet
    // those of another.
    test::TempDir tmp_;
};

TEST_F(TlsCases, EveryCaseOfTheTableGivesItsOutcome) {
    for (const auto& c : test::make_tls_cases(tmp_.path() / "certs")) {
        SCOPED_TRACE(c.name);
        test::TlsTestServer server(c.server_chain, c.server_key);
        tls::Context context(c.bundle.string(), c.verify);
        const Outcome o = connect_once(context, c.host, server.port());
        // A row without an expected kind must connect. The continue also keeps *c.expect below
        // from being read while it is empty.
        if (!c.expect) {
            EXPECT_TRUE(o.connected) << describe(o);
            continue;
        }
        // The checks that follow dereference the failure, so a row without one ends the whole test
        // here.
        ASSERT_TRUE(o.failure) << describe(o);
        EXPECT_EQ(tls::to_string(o.failure->kind), tls::to_string(*c.expect)) << describe(o);
        EXPECT_FALSE(o.failure->detail.empty());
        if (*c.expect == tls::FailureKind::not_trusted) {
            EXPECT_EQ(o.failure->issuer, c.issuer) << describe(o);
        }
        if (*c.expect == tls::FailureKind::name_mismatch) {
            EXPECT_EQ(o.failure->names, c.names) << describe(o);
        }
    }
}

TEST_F(TlsCases, BadBundlesFailTheContextWithAndWithoutVerification) {
    for (const auto& b : test::make_bad_bundles(tmp_.path() / "bundles")) {
        // Turning verification off must not hide a bundle that can't be loaded, so both settings
        // have to throw.
        for (bool verify : {true, false}) {
            EXPECT_THROW(tls::Context(b.path.string(), verify), std::runtime_error) << b.name;
        }
    }
}

// An IPv6 address with a zone: the address check must still run (the zone is not
// part of what a certificate lists), never be skipped.
TEST_F(TlsCases, AddressWithZoneIsStillChecked) {
    const auto certs = test::make_test_certs(tmp_.path() / "certs");
    test::TlsTestServer server(certs.wrong_host_cert, certs.wrong_host_key, "::1");
    tls::Context context(certs.ca_cert.string(), true);
    // The text after the percent sign is the zone, here an interface index. A successful connect
    // would mean the address check was skipped, and another failure kind that a different rule
    // stopped it.
    const Outcome o = connect_once(context, "::1%1", server.port());
    ASSERT_TRUE(o.failure) << describe(o);
    EXPECT_EQ(o.failure->kind, tls::FailureKind::name_mismatch) << describe(o);
}

TEST_F(TlsCases, TransportFailuresAreNotTlsErrors) {
    tls::Context context(test::make_test_certs(tmp_.path() / "certs").ca_cert.string(), true);
    // With nobody listening the connect fails before a handshake starts, so the error belongs in
    // other_error and not in failure.
    const Outcome o = connect_once(context, "127.0.0.1", test::unused_local_port());
    EXPECT_FALSE(o.connected);
    EXPECT_FALSE(o.failure) << describe(o);
    EXPECT_FALSE(o.other_error.empty());
}

// Sends `data` and reads as many bytes back from an echoing server, at once.
std::string round_trip(tls::Stream& stream, const std::string& data, asio::io_context& io) {
    std::string back;
    error_code write_ec, read_ec;
    // Writing and reading run as two coroutines on one loop. If all of a large text were written
    // before the first read, the echo could fill the buffers in both directions and neither side
    // would get on.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await asio::async_write(stream, asio::buffer(data),
                                       asio::redirect_error(asio::use_awaitable, write_ec));
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            back.resize(data.size());
            const std::size_t n = co_await asio::async_read(
                stream, asio::buffer(back), asio::redirect_error(asio::use_awaitable, read_ec));
            // Cuts the text to what arrived: if 4 of 10 bytes came before an error, back holds 4
            // and not 6 trailing zeros.
            back.resize(n);
        },
        asio::detached);
    io.run();
    // A loop that has run out of work stays stopped, and the next run() would return at once
    // without this.
    io.restart();
    EXPECT_FALSE(write_ec) << write_ec.message();
    EXPECT_FALSE(read_ec) << read_ec.message();
    return back;
}

TEST_F(TlsCases, LongLineAndManyLinesArriveIntactBothWaysAndShutdownSendsCloseNotify) {
    const auto certs = test::make_test_certs(tmp_.path() / "certs");
    test::TlsTestServer server(certs.server_cert, certs.server_key);
    tls::Context context(certs.ca_cert.string(), true);
    asio::io_context io;
    // Lives outside the coroutine because the round trips and the shutdown use it later. Declared
    // after io, it is destroyed before the loop it works on.
    std::unique_ptr<tls::Stream> stream;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            stream = co_await tls::Stream::connect(context, "localhost",
                                                   std::to_string(server.port()));
        },
        asio::detached);
    io.run();
    io.restart();
    ASSERT_TRUE(stream);
    auto conn = server.accept();
    ASSERT_TRUE(conn);
    conn->echo();

    // Both texts go over the same stream, so a surplus byte echoed after the first one would shift
    // the second and show up there.
    for (const std::string& data : {test::long_test_line(), test::many_test_lines()}) {
        const std::string back = round_trip(*stream, data, io);
        EXPECT_EQ(back.size(), data.size());
        EXPECT_TRUE(back == data);
    }
    asio::co_spawn(io, stream->async_shutdown(), asio::detached);
    io.run();
    // Waits for the end of the connection first, as only then is it settled whether the close was
    // clean.
    EXPECT_TRUE(conn->wait_closed());
    EXPECT_TRUE(conn->closed_cleanly());
}

TEST_F(TlsCases, PeerCuttingARecordIsALostConnection) {
    const auto certs = test::make_test_certs(tmp_.path() / "certs");
    test::TlsTestServer server(certs.server_cert, certs.server_key);
    tls::Context context(certs.ca_cert.string(), true);
    asio::io_context io;
    error_code read_ec;
    std::string line;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto stream = co_await tls::Stream::connect(context, "localhost",
                                                        std::to_string(server.port()));
            auto conn = server.accept();
            conn->cut_inside_record();
            co_await asio::async_read_until(*stream, asio::dynamic_buffer(line), '\n',
                                            asio::redirect_error(asio::use_awaitable, read_ec));
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(read_ec);
    // TLS hands out a record only once it is whole and authenticated, so nothing of the cut record
    // may reach the reader.
    EXPECT_TRUE(line.empty());
    // Not a socket error of the system: the reader treats it as the link gone.
    EXPECT_NE(read_ec.category(), boost::system::system_category()) << read_ec.message();
}

// The host-name rules, checked against OpenSSL's own matcher so that both builds
// follow one set of rules.
TEST(TlsNames, MatchingAgreesWithOpenSsl) {
    // match is a single expectation held against two matchers: host_matches and OpenSSL.
    struct Row {
        std::vector<std::string> dns;
        std::vector<std::string> addresses;
        std::string common_name;
        std::string host;
        bool match;
    };
    // A wildcard stands for exactly one whole leftmost label: *.example.com covers a.example.com
    // but neither example.com nor a.b.example.com. The common name counts only when no DNS name is
    // listed, so other.example shuts out a common name of localhost, while an address entry alone
    // does not. An address matches address entries only, in whatever spelling, and not the same
    // digits given as a DNS name or common name.
    const std::vector<Row> rows = {
        {{"localhost"}, {}, "", "localhost", true},
        {{"LocalHost"}, {}, "", "localhost", true},
        {{"a.example.com"}, {}, "", "b.example.com", false},
        {{"*.example.com"}, {}, "", "a.example.com", true},
        {{"*.example.com"}, {}, "", "A.EXAMPLE.com", true},
        {{"*.example.com"}, {}, "", "example.com", false},
        {{"*.example.com"}, {}, "", "a.b.example.com", false},
        {{"*.com"}, {}, "", "example.com", false},
        {{"a*.example.com"}, {}, "", "ab.example.com", false},
        {{"*a.example.com"}, {}, "", "ba.example.com", false},
        {{"a.*.example.com"}, {}, "", "a.b.example.com", false},
        {{"other.example"}, {}, "localhost", "localhost", false},
        {{}, {}, "localhost", "localhost", true},
        {{}, {"127.0.0.1"}, "localhost", "localhost", true},
        {{}, {"127.0.0.1"}, "", "127.0.0.1", true},
        {{"127.0.0.1"}, {}, "127.0.0.1", "127.0.0.1", false},
        {{}, {"127.0.0.2"}, "", "127.0.0.1", false},
        {{}, {"::1"}, "", "::1", true},
        {{}, {"::1"}, "", "0:0:0:0:0:0:0:1", true},
        {{}, {"::1"}, "", "127.0.0.1", false},
    };
    test::TempDir tmp;
    const auto certs = test::make_test_certs(tmp.path() / "certs");
    for (const auto& r : rows) {
        tls::CertificateNames names{r.dns, r.addresses, r.common_name};
        EXPECT_EQ(tls::host_matches(r.host, names), r.match) << r.host << " vs " << r.common_name;

        test::CertRequest request;
        // A row without a common name gets a text that equals no host in the table, so it can't
        // cause a match.
        request.common_name = r.common_name.empty() ? "no name" : r.common_name;
        for (const auto& d : r.dns) request.names.push_back("DNS:" + d);
        for (const auto& a : r.addresses) request.names.push_back("IP:" + a);
        const auto pem = tmp.path() / "row.pem";
        test::issue_cert(certs.ca_cert, certs.ca_key, request, pem, tmp.path() / "row.key");
        BIO* bio = BIO_new_file(pem.c_str(), "r");
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        ASSERT_NE(cert, nullptr);
        int openssl = 0;
        // Addresses need their own call, since X509_check_host does not look at the IP entries.
        if (tls::is_address_literal(r.host)) {
            openssl = X509_check_ip_asc(cert, r.host.c_str(), 0);
        } else {
            // Without this flag OpenSSL accepts a wildcard that is part of a label, and the
            // a*.example.com row would match ab.example.com.
            openssl = X509_check_host(cert, r.host.c_str(), r.host.size(),
                                      X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
        }
        X509_free(cert);
        // Both calls return 1 for a match, 0 for none and a negative number on an error, so only 1
        // may count.
        EXPECT_EQ(openssl == 1, r.match) << "OpenSSL disagrees on " << r.host;
    }
}

}  // namespace
}  // namespace courier
