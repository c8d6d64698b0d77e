// Runs under Wine from scripts/windows/20-tls.sh: the client side of the TLS case
// table (tests/support/tls_cases.*) through the Schannel build of tls::Stream,
// against the Linux tool tls_case_server on loopback. Reads DIR\cases.txt and
// prints PASS/FAIL per case and "N passed, M failed".
// Usage: tls_check.exe DIR
#define SECURITY_WIN32
#include <windows.h>
// clang-format off
#include <wincrypt.h>
#include <sspi.h>
#include <schannel.h>
// clang-format on

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "check_report.h"
#include "platform/tls.h"

using namespace courier;
namespace asio = boost::asio;
using boost::system::error_code;

using windows_check::expect;
using windows_check::Failure;
using windows_check::check;

namespace {

// The length -1 makes the count in n include the terminating null: a three-letter text gives n = 4
// and a string of 3 characters. The second call writes its null over the string's own terminator.
// If the first call fails, n is 0 and the result is empty.
std::string narrow(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

// Cuts a manifest row at its tabs and keeps empty fields, because the cases find their columns by
// position. An empty line gives an empty list, which wmain skips.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) out.push_back(field);
    // getline reports no field after a final tab, so it is added here: "a", tab, "b", tab gives
    // "a", "b" and "". Without it, a row whose last column is empty would be one field short and
    // at() would throw.
    if (!line.empty() && line.back() == '\t') out.emplace_back();
    return out;
}

// The same texts as tests/support/tls_cases.cpp sends.
std::string long_test_line() {
    std::string line;
    // Stops at 65536 letters; the newline makes 65537 bytes, the exact figure that the read_until
    // check uses as its buffer limit and expected length.
    for (std::size_t i = 0; line.size() < 64 * 1024; ++i) line.push_back(static_cast<char>('a' + i % 26));
    line.push_back('\n');
    return line;
}

std::string many_test_lines() {
    std::string out;
    for (std::size_t i = 0; out.size() < 10 * 1000 * 1000; ++i) {
        out += "line " + std::to_string(i) + " " + std::string(i % 200, static_cast<char>('A' + i % 26)) + "\n";
    }
    return out;
}

// Runs one coroutine to its end on a fresh event loop.
void run(const std::function<asio::awaitable<void>()>& body) {
    asio::io_context io;
    std::exception_ptr failure;
    // An exception that leaves the coroutine arrives here as an argument. It is kept and thrown
    // again below, so that a failed expectation inside a coroutine reaches the caller of run like
    // an ordinary one.
    asio::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
    // Returns when the loop has no work left, which includes coroutines the body spawned as
    // detached, so failure has its final value afterwards.
    io.run();
    if (failure) std::rethrow_exception(failure);
}

// Puts every field of a failure into one line, names joined by commas, for the messages of failed
// expectations.
std::string describe(const tls::Failure& f) {
    std::string names;
    for (const auto& n : f.names) names += (names.empty() ? "" : ",") + n;
    return std::string(tls::to_string(f.kind)) + " issuer=[" + f.issuer + "] names=[" + names +
           "] detail=" + f.detail;
}

// Makes one connection and compares its outcome with the row. A TlsError is an outcome to be
// judged; any other exception passes through run and ends the case.
void connection_case(const std::string& dir, const std::vector<std::string>& f) {
    // case name port host bundle verify expect issuer names
    const std::string port = f.at(2), host = f.at(3), bundle = dir + "\\" + f.at(4);
    const bool verify = f.at(5) == "1";
    // The names column may be left out, but the issuer column has to be present even when it is
    // empty, since at() throws on a missing field.
    const std::string want = f.at(6), issuer = f.at(7), names = f.size() > 8 ? f[8] : "";
    tls::Context context(bundle, verify);
    std::optional<tls::Failure> got;
    bool connected = false;
    run([&]() -> asio::awaitable<void> {
        try {
            auto stream = co_await tls::Stream::connect(context, host, port);
            // Noted before the shutdown, which closes the stream down again.
            connected = stream->is_open();
            co_await stream->async_shutdown();
        } catch (const tls::TlsError& e) {
            got = e.failure();
        }
    });
    if (want == "ok") {
        expect(connected, got ? "refused: " + describe(*got) : "not connected");
        return;
    }
    // Has to come before the lines below, which read *got and need a value there.
    expect(got.has_value(), "connected, expected " + want);
    expect(tls::to_string(got->kind) == want, "expected " + want + ", got " + describe(*got));
    expect(!got->detail.empty(), "no detail text");
    if (want == "not_trusted") {
        // The issuer is compared for this kind of failure alone; for others the row's issuer
        // column has no effect.
        expect(got->issuer == issuer, "expected issuer " + issuer + ", got " + describe(*got));
    }
    if (want == "name_mismatch") {
        // Joined in the order the failure lists them, so the manifest must give the names in that
        // same order, with commas and no blanks.
        std::string listed;
        for (const auto& n : got->names) listed += (listed.empty() ? "" : ",") + n;
        expect(listed == names, "expected names " + names + ", got " + describe(*got));
    }
}

// Making the context must already throw, without any connection. This has to hold with
// verification off too, so an unusable bundle cannot go unnoticed in that setting.
void bundle_case(const std::string& dir, const std::vector<std::string>& f) {
    const std::string path = dir + "\\" + f.at(2);
    for (bool verify : {true, false}) {
        bool threw = false;
        try {
            tls::Context context(path, verify);
        } catch (const std::runtime_error&) {
            threw = true;
        }
        expect(threw, std::string("the context was made, verification ") + (verify ? "on" : "off"));
    }
}

// Serves rows laid out as kind, port, host, bundle, and swaps port and host into the order connect
// takes. The parameters are references, so the caller's objects must live until the await ends.
asio::awaitable<std::unique_ptr<tls::Stream>> open(const std::string& dir,
                                                   const std::vector<std::string>& f,
                                                   tls::Context& context) {
    (void)dir;
    co_return co_await tls::Stream::connect(context, f.at(2), f.at(1));
}

// Writes `data` while reading as many bytes back, the reads `piece` bytes at most.
asio::awaitable<std::string> round_trip(tls::Stream& stream, const std::string& data,
                                        std::size_t piece) {
    // The writer is spawned on the same executor, so both coroutines take turns on the one thread
    // that is in io.run().
    auto ex = co_await asio::this_coro::executor;
    error_code write_ec;
    bool written = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
            // Writing has to go on beside the reading: if 10 MB were sent first, the peer could
            // block on its unread replies and stop taking input, leaving both sides waiting. The
            // error goes into write_ec because a detached coroutine's exception would be dropped.
            co_await asio::async_write(stream, asio::buffer(data),
                                       asio::redirect_error(asio::use_awaitable, write_ec));
            // Reached after a failed write as well, since redirect_error returns normally: it says
            // that the write has ended, not that it succeeded.
            written = true;
        },
        asio::detached);
    std::string back;
    std::vector<char> buffer(piece);
    while (back.size() < data.size()) {
        // The cap keeps the last read from asking for more than is due: with 65537 bytes and
        // pieces of 1000, the final 537 bytes are requested as 537. A read may return less than it
        // asked for, hence the loop on the size.
        const std::size_t n = co_await stream.async_read_some(
            asio::buffer(buffer.data(), std::min(piece, data.size() - back.size())),
            asio::use_awaitable);
        back.append(buffer.data(), n);
    }
    if (write_ec) throw boost::system::system_error(write_ec);
    if (!written) throw Failure("everything came back before the write ended");
    co_return back;
}

// One context serves all three checks, while each check opens and shuts down its own connection.
void echo_cases(const std::string& dir, const std::vector<std::string>& f) {
    tls::Context context(dir + "\\" + f.at(3), true);
    check("a 64 KiB line both ways, read in pieces smaller than a record", [&] {
        run([&]() -> asio::awaitable<void> {
            auto stream = co_await open(dir, f, context);
            const std::string line = long_test_line();
            // A TLS record can carry 16384 bytes of text, so reads of 1000 make the stream hold
            // decrypted bytes over from one call to the next.
            const std::string back = co_await round_trip(*stream, line, 1000);
            expect(back == line, "the line came back changed");
            co_await stream->async_shutdown();
        });
    });
    check("10 MB of lines both ways", [&] {
        run([&]() -> asio::awaitable<void> {
            auto stream = co_await open(dir, f, context);
            const std::string lines = many_test_lines();
            // Here the read buffer is larger than any single record, the opposite of the check
            // above.
            const std::string back = co_await round_trip(*stream, lines, 256 * 1024);
            expect(back == lines, "the lines came back changed");
            co_await stream->async_shutdown();
        });
    });
    check("lines read with read_until as the agent reads them", [&] {
        run([&]() -> asio::awaitable<void> {
            auto stream = co_await open(dir, f, context);
            const std::string text = long_test_line() + "short\n" + long_test_line();
            co_await asio::async_write(*stream, asio::buffer(text), asio::use_awaitable);
            std::string buffer;
            std::vector<std::size_t> lengths;
            for (int i = 0; i < 3; ++i) {
                // The limit of 65537 just fits the long line with its newline; one byte less and
                // read_until would end with an error before finding it. The buffer may also
                // receive the start of the next line, so only the n bytes of this line are erased.
                const std::size_t n = co_await asio::async_read_until(
                    *stream, asio::dynamic_buffer(buffer, 65537), '\n', asio::use_awaitable);
                lengths.push_back(n);
                buffer.erase(0, n);
            }
            // 65537 is 65536 letters and a newline, 6 is "short" and a newline. Lengths are
            // compared here, not contents.
            expect(lengths == std::vector<std::size_t>{65537, 6, 65537}, "wrong line lengths");
            co_await stream->async_shutdown();
        });
    });
}

// The error is taken into ec instead of being thrown, so that its category can be examined.
void cut_case(const std::string& dir, const std::vector<std::string>& f) {
    tls::Context context(dir + "\\" + f.at(3), true);
    run([&]() -> asio::awaitable<void> {
        auto stream = co_await open(dir, f, context);
        std::string line;
        error_code ec;
        co_await asio::async_read_until(*stream, asio::dynamic_buffer(line), '\n',
                                        asio::redirect_error(asio::use_awaitable, ec));
        expect(static_cast<bool>(ec), "a line was read from half a record");
        // A record can be authenticated only when it is complete, so none of its bytes may reach
        // the reader before that.
        expect(line.empty(), "bytes of half a record were handed out");
        // The agent's reader treats errors outside the system category as a lost link.
        expect(ec.category() != boost::system::system_category(),
               "a system error instead of a lost connection: " + ec.message());
    });
}

// nofetch PORT HOST BUNDLE LOG: the server sends only its own certificate, whose
// issuer (an intermediate the bundle lacks) may be fetched from a host that notes each
// request in LOG. The chain is refused, and nothing is fetched.
void no_fetch_case(const std::string& dir, const std::vector<std::string>& f) {
    tls::Context context(dir + "\\" + f.at(3), true);
    std::optional<tls::Failure> got;
    run([&]() -> asio::awaitable<void> {
        try {
            auto stream = co_await tls::Stream::connect(context, f.at(2), f.at(1));
            co_await stream->async_shutdown();
        } catch (const tls::TlsError& e) {
            got = e.failure();
        }
    });
    // Read after run has returned, when the connection attempt is over. A log that does not exist
    // reads as empty and counts as no request.
    std::ifstream log(dir + "\\" + f.at(4), std::ios::binary);
    const std::string fetched{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
    expect(fetched.empty(), "the issuer was fetched: " + fetched);
    expect(got.has_value(), "connected with an issuer from the network");
    expect(got->kind == tls::FailureKind::not_trusted, "expected not_trusted, got " + describe(*got));
}

// Whether this system's Schannel offers TLS 1.3 to a client at all (Wine's does not).
bool platform_offers_tls13() {
    // The enabled protocols stay zero, which leaves the choice to Schannel, so the query below
    // reports the system's own set. No connection is made with this credential.
    SCHANNEL_CRED cred = {};
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    CredHandle handle;
    TimeStamp expiry;
    if (AcquireCredentialsHandleW(nullptr, const_cast<LPWSTR>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                  nullptr, &cred, nullptr, nullptr, &handle, &expiry) != SEC_E_OK)
        return false;
    SecPkgCred_SupportedProtocols supported = {};
    // A system that cannot answer the query counts as one without TLS 1.3, and wmain then picks
    // the TLS 1.2 check.
    const bool known = QueryCredentialsAttributesW(&handle, SECPKG_ATTR_SUPPORTED_PROTOCOLS,
                                                   &supported) == SEC_E_OK;
    FreeCredentialsHandle(&handle);
    return known && (supported.grbitProtocol & SP_PROT_TLS1_3_CLIENT) != 0;
}

// protocol NAME PORT HOST BUNDLE: the server writes "hello <version>" (post-handshake
// server under TLS 1.3: then two session tickets and a KeyUpdate that asks for ours),
// reads our line, writes 200 data lines and our line
// after "echo ". Our line goes out while the post-handshake messages come in, so that
// our answers to them and our data share the writer.
void protocol_case(const std::string& dir, const std::vector<std::string>& f,
                   const std::string& want_version) {
    // These rows have a name in the second column, so port, host and bundle sit one place further
    // on than in the echo rows.
    tls::Context context(dir + "\\" + f.at(4), true);
    run([&]() -> asio::awaitable<void> {
        auto stream = co_await tls::Stream::connect(context, f.at(3), f.at(2));
        // Shared by all calls of line(), because one read can bring in several lines; a buffer per
        // call would lose those after the first.
        std::string buffer;
        auto line = [&]() -> asio::awaitable<std::string> {
            const std::size_t n = co_await asio::async_read_until(
                *stream, asio::dynamic_buffer(buffer, 65536), '\n', asio::use_awaitable);
            // n counts the newline: "hello TLSv1.2" arrives with n = 14 and gives 13 characters of
            // text.
            std::string text = buffer.substr(0, n - 1);
            buffer.erase(0, n);
            co_return text;
        };
        const std::string hello = co_await line();
        expect(hello == "hello " + want_version, "the server said '" + hello + "'");
        error_code write_ec;
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> {
                // The view refers to a string literal, so the bytes stay valid for as long as the
                // detached write runs.
                co_await asio::async_write(*stream, asio::buffer(std::string_view("ping\n")),
                                           asio::redirect_error(asio::use_awaitable, write_ec));
            },
            asio::detached);
        for (int i = 0; i < 200; ++i) {
            const std::string data = co_await line();
            expect(data == "data " + std::to_string(i), "line " + std::to_string(i) + ": " + data);
        }
        const std::string echo = co_await line();
        if (write_ec) throw boost::system::system_error(write_ec);
        expect(echo == "echo ping", "the server answered '" + echo + "'");
        co_await stream->async_shutdown();
    });
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::cerr << "usage: tls_check.exe DIR\n";
        return 2;
    }
    const std::string dir = narrow(argv[1]);
    std::ifstream manifest(dir + "\\cases.txt", std::ios::binary);
    if (!manifest) {
        std::cout << "FAIL: no manifest " << dir << "\\cases.txt" << std::endl;
        return 1;
    }
    std::string line;
    while (std::getline(manifest, line)) {
        // The manifest is opened in binary mode, so a CR at the line end is still there. It must
        // go before split, or it would stick to the last field and spoil the comparison.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto f = split(line);
        // Rows are handled in manifest order by their first field; a row of an unknown kind runs
        // no check.
        if (f.empty()) continue;
        if (f[0] == "case") {
            check("connection: " + f.at(1), [&] { connection_case(dir, f); });
        } else if (f[0] == "bundle") {
            check("start fails with " + f.at(1), [&] { bundle_case(dir, f); });
        } else if (f[0] == "echo") {
            // Not wrapped in a check, since echo_cases registers its own three.
            echo_cases(dir, f);
        } else if (f[0] == "protocol" && f.at(1) == "post-handshake") {
            if (platform_offers_tls13()) {
                check("TLS 1.3 with two session tickets and a KeyUpdate after the handshake",
                      [&] { protocol_case(dir, f, "TLSv1.3"); });
            } else {
                // Wine's Schannel stops at TLS 1.2, which has no such messages: the
                // same server, offering TLS 1.3, is reached with TLS 1.2.
                check("a server that offers TLS 1.3 as well, reached with TLS 1.2 (this "
                      "platform offers no TLS 1.3)",
                      [&] { protocol_case(dir, f, "TLSv1.2"); });
            }
        } else if (f[0] == "protocol" && f.at(1) == "tls12-only") {
            check("a server that offers only TLS 1.2", [&] { protocol_case(dir, f, "TLSv1.2"); });
        } else if (f[0] == "nofetch") {
            check("an issuer the server does not send is not fetched from the network",
                  [&] { no_fetch_case(dir, f); });
        } else if (f[0] == "cut") {
            check("the peer cutting a record is a lost connection", [&] { cut_case(dir, f); });
        }
    }
    return windows_check::report().finish();
}
