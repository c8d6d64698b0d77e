// TLS through Schannel (SSPI) over an Asio TCP socket. The credentials ask for
// manual validation: Schannel runs the protocol, and the server certificate is
// checked by tls_verify_windows.cpp against the CA bundle only (docs/tls.md).
#include "platform/tls_windows.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/file_path.h"
#include "platform/proxy_tunnel.h"
#include "platform/tls_names.h"
#include "platform/wide_text_windows.h"

namespace courier::tls {

namespace detail {

// The first conversion counts the UTF-8 bytes and the second writes them; "é" is one wide
// character but gives n = 2. The length is passed explicitly, so no terminator is needed or
// counted. Empty text returns early because the API treats a length of 0 as an error, and a failed
// count gives an empty string too.
std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

std::string call_failure_text(std::string_view call, unsigned long code) {
    LPWSTR buffer = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer to its own buffer through this argument,
    // hence the cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone,
    // as no arguments are supplied for them.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string text;
    if (length != 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, length));
    if (buffer != nullptr) LocalFree(buffer);
    // System messages tend to end in a full stop and a line break. "Access is denied.\r\n" becomes
    // "Access is denied", so that the code in brackets can follow on the same line.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    if (text.empty()) return fmt::format("{} failed (0x{:08X})", call, code);
    return fmt::format("{} failed: {} (0x{:08X})", call, text, code);
}

// Throws on every call. The handshake relies on that: after the call in its loop there is no other
// exit for a failed status.
void fail_call(std::string_view call, unsigned long code) {
    throw TlsError(Failure{FailureKind::handshake, call_failure_text(call, code), {}, {}});
}

}  // namespace detail

using namespace detail;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Errors of the TLS layer after the handshake, in their own category so that callers
// tell them from socket errors as they do with the OpenSSL build.
enum class StreamErrc { truncated = 1, decrypt_failed, encrypt_failed, renegotiation_failed };

class StreamCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "tls"; }
    std::string message(int ev) const override {
        switch (static_cast<StreamErrc>(ev)) {
            case StreamErrc::truncated:
                return "stream truncated";
            case StreamErrc::decrypt_failed:
                return "a TLS record could not be decrypted";
            case StreamErrc::encrypt_failed:
                return "a TLS record could not be encrypted";
            case StreamErrc::renegotiation_failed:
                return "a post-handshake TLS message failed";
        }
        return "TLS error";
    }
};

// An error_code keeps a pointer to its category, and categories compare by address, so there is
// one static instance for the whole program. The enum starts at 1 because a value of 0 would read
// as success.
error_code make_error(StreamErrc e) {
    static const StreamCategory category;
    return error_code(static_cast<int>(e), category);
}

// Passed to each InitializeSecurityContext call, so that the context keeps the same properties
// throughout. ALLOCATE_MEMORY makes Schannel allocate the output tokens, which is why the callers
// start with null buffers and hand the results to a ContextBuffer.
constexpr DWORD REQUEST_FLAGS = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;

// The PEM "CERTIFICATE" blocks of a bundle, decoded.
std::vector<std::vector<unsigned char>> read_pem_certificates(const std::string& path) {
    std::ifstream in(platform::path_from_utf8(path), std::ios::binary);
    if (!in) throw std::runtime_error("cannot be opened");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static constexpr std::string_view BEGIN = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view END = "-----END CERTIFICATE-----";
    std::vector<std::vector<unsigned char>> out;
    std::size_t pos = 0;
    while ((pos = text.find(BEGIN, pos)) != std::string::npos) {
        const std::size_t body = pos + BEGIN.size();
        const std::size_t end = text.find(END, body);
        if (end == std::string::npos) throw std::runtime_error("a PEM block has no end line");
        const std::string base64 = text.substr(body, end - body);
        DWORD size = 0;
        if (!CryptStringToBinaryA(base64.data(), static_cast<DWORD>(base64.size()),
                                  CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr) ||
            size == 0) {
            throw std::runtime_error("a PEM block is not base64");
        }
        std::vector<unsigned char> der(size);
        check_win("CryptStringToBinary",
                  CryptStringToBinaryA(base64.data(), static_cast<DWORD>(base64.size()),
                                       CRYPT_STRING_BASE64, der.data(), &size, nullptr, nullptr));
        der.resize(size);
        out.push_back(std::move(der));
        pos = end + END.size();
    }
    if (out.empty()) throw std::runtime_error("no PEM certificate in it");
    return out;
}

}  // namespace

struct Context::Impl {
    Bundle bundle;
    // Shared with every stream: a security context must not outlive its credentials.
    std::shared_ptr<Credentials> credentials = std::make_shared<Credentials>();
};

Context::Context(const std::string& ca_bundle_path, bool verify_peer)
    : impl_(std::make_unique<Impl>()), verify_peer_(verify_peer) {
    try {
        impl_->bundle.encoded = read_pem_certificates(ca_bundle_path);
        impl_->bundle.store = CertStore(check_win(
            "CertOpenStore(memory)", CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr)));
        for (const auto& der : impl_->bundle.encoded) {
            check_win("CertAddEncodedCertificateToStore",
                      CertAddEncodedCertificateToStore(
                          impl_->bundle.store.get(), X509_ASN_ENCODING, der.data(),
                          static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, nullptr));
        }
        impl_->bundle.prepare_chain_engine();

        acquire_client_credentials(*impl_->credentials);
    } catch (const std::exception& e) {
        throw std::runtime_error(
            fmt::format("cannot load CA bundle {}: {}", ca_bundle_path, e.what()));
    }
}

Context::~Context() = default;

namespace {

// The state of one connection. Operations in flight hold it, so closing or
// destroying the stream while a read waits is safe.
struct Core : std::enable_shared_from_this<Core> {
    // Connects nothing yet. connect opens the socket and sets target, then handshake fills context
    // and sizes; read_some and write_some need both.
    Core(const asio::any_io_executor& ex, std::shared_ptr<Credentials> cred)
        : socket(ex), credentials(std::move(cred)) {}

    tcp::socket socket;
    // Declared before context and so destroyed after it, since members are destroyed in reverse
    // order. The shared pointer keeps the credentials alive even when the Context object goes
    // first.
    std::shared_ptr<Credentials> credentials;
    SecurityContext context;
    std::wstring target;  // server name for SNI; empty for an address
    SecPkgContext_StreamSizes sizes = {};

    std::vector<char> in;  // received bytes not yet decrypted: [0, in_len)
    // in.size() is the room available and in_len the part that holds data. The vector grows but
    // does not shrink, so code must go by in_len.
    std::size_t in_len = 0;
    std::vector<char> plain;  // decrypted bytes not yet read: [plain_pos, size)
    // Never beyond plain.size(); when the two are equal, nothing is left to hand out.
    std::size_t plain_pos = 0;
    // Set by read_some at the peer's close-notify. From then on, reads return what is left in
    // plain and then end of file.
    bool peer_closed = false;

    // The writer's side. Records and the tokens of post-handshake messages leave in the
    // order in which Schannel made them (a record encrypted before a KeyUpdate goes out
    // before our KeyUpdate), through one queue with one sender at a time.
    std::deque<std::vector<char>> outgoing;
    std::size_t outgoing_bytes = 0;
    bool sending = false;
    error_code send_failure;
    std::uint64_t queued = 0;  // byte strings queued so far
    std::uint64_t sent = 0;    // of them, the ones on the socket
    // While a post-handshake exchange runs, no record is encrypted: Schannel's keys
    // may change in the middle of it.
    bool post_handshake_running = false;
    // Never expires; cancelled to wake those who wait for the sender.
    asio::steady_timer send_progress{socket.get_executor(),
                                     asio::steady_timer::time_point::max()};

    // Reads more bytes from the socket after the ones held.
    asio::awaitable<error_code> receive() {
        // Before the handshake ends sizes is all zero, so 16 KiB are asked for. Afterwards there
        // is room for a whole record: a header of 5, a message of 16384 and a trailer of 36, for
        // instance, give 16425. The resize may move the buffer, so pointers into in do not survive
        // this call.
        const std::size_t want = std::max<std::size_t>(
            16 * 1024, sizes.cbHeader + sizes.cbMaximumMessage + sizes.cbTrailer);
        if (in.size() < in_len + want) in.resize(in_len + want);
        // The error is returned, not thrown, because end of file means different things to the
        // callers: a connection failure in handshake, a truncated stream in read_some.
        error_code ec;
        const std::size_t n = co_await socket.async_read_some(
            asio::buffer(in.data() + in_len, in.size() - in_len),
            asio::redirect_error(asio::use_awaitable, ec));
        in_len += n;
        co_return ec;
    }

    void keep_extra(const SecBuffer& extra) {
        // SECBUFFER_EXTRA: the last cbBuffer bytes of the input were not used.
        const std::size_t n = extra.cbBuffer;
        // With in_len 300 and 40 bytes unused, bytes 260 to 299 move to the front and in_len
        // becomes 40. The two ranges can overlap, hence memmove. The position is worked out from
        // the count alone; the buffer's pointer is not used.
        std::memmove(in.data(), in.data() + (in_len - n), n);
        in_len = n;
    }

    // Sends what is queued until the queue is empty; returns at once when another call
    // is sending already.
    asio::awaitable<void> drain() {
        if (sending) co_return;
        sending = true;
        while (!outgoing.empty() && !send_failure) {
            std::vector<char> next = std::move(outgoing.front());
            outgoing.pop_front();
            outgoing_bytes -= next.size();
            error_code ec;
            co_await asio::async_write(socket, asio::buffer(next),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                send_failure = ec;
            } else {
                ++sent;
            }
            send_progress.cancel();
        }
        sending = false;
        send_progress.cancel();
    }

    std::uint64_t enqueue(std::vector<char> bytes) {
        outgoing_bytes += bytes.size();
        outgoing.push_back(std::move(bytes));
        return ++queued;
    }

    // Queues the bytes behind everything queued before and waits until they are sent.
    asio::awaitable<void> send(std::vector<char> bytes) {
        const std::uint64_t mine = enqueue(std::move(bytes));
        while (sent < mine && !send_failure) {
            if (!sending) {
                co_await drain();
                continue;
            }
            error_code ignored;
            co_await send_progress.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        if (send_failure) throw boost::system::system_error(send_failure);
    }

    asio::awaitable<void> send(const void* data, std::size_t size) {
        const char* p = static_cast<const char*>(data);
        co_await send(std::vector<char>(p, p + size));
    }

    // For the reader: a post-handshake token goes out in order without the reader
    // waiting for the writer (which may wait for the peer, which may wait for our
    // reading). What a peer can make us queue this way is bounded.
    void send_token_soon(const void* data, std::size_t size) {
        constexpr std::size_t MAX_QUEUED_TOKENS = 1024 * 1024;
        if (outgoing_bytes + size > MAX_QUEUED_TOKENS)
            throw boost::system::system_error(make_error(StreamErrc::renegotiation_failed));
        const char* p = static_cast<const char*>(data);
        enqueue(std::vector<char>(p, p + size));
        if (!sending) {
            asio::co_spawn(
                socket.get_executor(),
                [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->drain(); },
                asio::detached);
        }
    }

    // The client side of the handshake, from the first message on.
    asio::awaitable<void> handshake() {
        // The first call has neither a context nor input: it creates the context and yields the
        // client's opening message. Each later round feeds in what the server sent and sends what
        // Schannel answers, until the status is SEC_E_OK.
        SecBuffer out_buffers[1] = {{0, SECBUFFER_TOKEN, nullptr}};
        SecBufferDesc out_desc = {SECBUFFER_VERSION, 1, out_buffers};
        ULONG attributes = 0;
        SEC_WCHAR* name = target.empty() ? nullptr : target.data();
        SECURITY_STATUS status = InitializeSecurityContextW(
            credentials->get(), nullptr, name, REQUEST_FLAGS, 0, 0, nullptr, 0, context.get(),
            &out_desc, &attributes, nullptr);
        // Continue is the one good answer here, as the server has not spoken yet.
        if (status != SEC_I_CONTINUE_NEEDED) fail_call("InitializeSecurityContext", status);
        {
            ContextBuffer token;
            // The token belongs to the caller. It is handed over before the send, which can
            // suspend or throw.
            token.take(out_buffers[0].pvBuffer);
            co_await send(out_buffers[0].pvBuffer, out_buffers[0].cbBuffer);
        }
        bool need_input = true;
        bool gave_empty_credentials = false;
        for (;;) {
            if (need_input || in_len == 0) {
                const error_code ec = co_await receive();
                if (ec == asio::error::eof) {
                    throw TlsError(Failure{FailureKind::connection,
                                           "the server closed the connection during the TLS handshake",
                                           {},
                                           {}});
                }
                if (ec) throw boost::system::system_error(ec);
            }
            // Built anew in each round: Schannel overwrites the types and counts, and receive may
            // have moved in. The empty second buffer is where it reports bytes it did not use.
            SecBuffer in_buffers[2] = {
                {static_cast<unsigned long>(in_len), SECBUFFER_TOKEN, in.data()},
                {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc in_desc = {SECBUFFER_VERSION, 2, in_buffers};
            SecBuffer outs[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
            SecBufferDesc outs_desc = {SECBUFFER_VERSION, 2, outs};
            status = InitializeSecurityContextW(credentials->get(), context.get(), name,
                                                REQUEST_FLAGS, 0, 0, &in_desc, 0, nullptr,
                                                &outs_desc, &attributes, nullptr);
            ContextBuffer token, alert;
            token.take(outs[0].pvBuffer);
            alert.take(outs[1].pvBuffer);
            // Must come before the bookkeeping below, which would set in_len to 0 and lose the
            // part of the message already held. Those bytes stay, and the next receive appends to
            // them.
            if (status == SEC_E_INCOMPLETE_MESSAGE) {
                need_input = true;
                continue;
            }
            // Sent before the status is examined, because the client's last message can come
            // together with SEC_E_OK, which leaves the loop.
            if (outs[0].cbBuffer > 0 && outs[0].pvBuffer != nullptr) {
                co_await send(outs[0].pvBuffer, outs[0].cbBuffer);
            }
            // Bytes left over at SEC_E_OK already belong to the records after the handshake. They
            // stay in in, and read_some decrypts them before it asks the socket for more.
            if (in_buffers[1].BufferType == SECBUFFER_EXTRA && in_buffers[1].cbBuffer > 0) {
                keep_extra(in_buffers[1]);
            } else {
                in_len = 0;
            }
            need_input = in_len == 0;
            if (status == SEC_E_OK) break;
            if (status == SEC_I_CONTINUE_NEEDED) continue;
            if (status == SEC_I_INCOMPLETE_CREDENTIALS && !gave_empty_credentials) {
                // The server asks for a client certificate: go on without one.
                gave_empty_credentials = true;
                need_input = false;
                continue;
            }
            fail_call("InitializeSecurityContext", status);
        }
        // Available once the handshake is done. write_some lays out its records by these sizes and
        // receive makes room by them.
        check_sspi("QueryContextAttributes(stream sizes)",
                   QueryContextAttributesW(context.get(), SECPKG_ATTR_STREAM_SIZES, &sizes));
        SecPkgContext_ConnectionInfo info = {};
        check_sspi("QueryContextAttributes(connection info)",
                   QueryContextAttributesW(context.get(), SECPKG_ATTR_CONNECTION_INFO, &info));
        // The version is checked on the finished connection because the credentials name no
        // versions of their own. A protocol with neither bit set gives 0 and is refused before
        // connect returns a stream.
        constexpr DWORD TLS12_OR_NEWER = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
        if ((info.dwProtocol & TLS12_OR_NEWER) == 0) {
            throw TlsError(Failure{FailureKind::handshake,
                                   fmt::format("the server negotiated a protocol older than TLS "
                                               "1.2 (0x{:X})",
                                               static_cast<unsigned long>(info.dwProtocol)),
                                   {},
                                   {}});
        }
    }

    // data means that a record was used up, not that there is text to read: a post-handshake
    // message adds nothing to plain. read_some therefore goes round its loop again.
    enum class Decrypted { data, need_more, closed };

    // Decrypts the record at the front of `in` into `plain`.
    asio::awaitable<Decrypted> decrypt() {
        // The record's outer content type, read before decryption works in place.
        constexpr unsigned char ALERT_RECORD = 21;
        // Needs at least one byte in in, which read_some checks before it calls.
        const bool alert_record = static_cast<unsigned char>(in[0]) == ALERT_RECORD;
        // One buffer goes in with the data and three go in empty. Schannel relabels them as
        // header, data, trailer and unused rest, so the results are found by type below and not by
        // position.
        SecBuffer buffers[4] = {{static_cast<unsigned long>(in_len), SECBUFFER_DATA, in.data()},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
        SECURITY_STATUS status = DecryptMessage(context.get(), &desc, 0, nullptr);
        // Nothing has been used up: in and in_len stay as they are, and read_some fetches more
        // bytes behind them.
        if (status == SEC_E_INCOMPLETE_MESSAGE) co_return Decrypted::need_more;
        if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE && status != SEC_I_CONTEXT_EXPIRED) {
            throw boost::system::system_error(make_error(StreamErrc::decrypt_failed));
        }
        const SecBuffer* data = nullptr;
        const SecBuffer* extra = nullptr;
        for (const auto& b : buffers) {
            if (b.BufferType == SECBUFFER_DATA) data = &b;
            if (b.BufferType == SECBUFFER_EXTRA) extra = &b;
        }
        // Windows reports the peer's close-notify as SEC_I_CONTEXT_EXPIRED. Wine's
        // Schannel gives SEC_E_OK and no data for it: a TLS 1.2 alert record that
        // decrypts without an error is a warning alert, and the only one a peer sends
        // before it stops writing is the close-notify. Taken as anything else, the
        // reader would wait for data that never comes while the peer waits for ours.
        if (status == SEC_E_OK && alert_record && (data == nullptr || data->cbBuffer == 0)) {
            status = SEC_I_CONTEXT_EXPIRED;
        }
        // The text is copied out before keep_extra runs, because decryption leaves it inside in,
        // where moving the rest to the front could overwrite it.
        if (data != nullptr && data->cbBuffer > 0) {
            // Starting over once everything has been read keeps plain from growing for the life of
            // the connection.
            if (plain_pos == plain.size()) {
                plain.clear();
                plain_pos = 0;
            }
            const char* p = static_cast<const char*>(data->pvBuffer);
            plain.insert(plain.end(), p, p + data->cbBuffer);
        }
        // Has to be settled before post_handshake is called, which takes the contents of in as its
        // input.
        if (extra != nullptr && extra->cbBuffer > 0) {
            keep_extra(*extra);
        } else {
            in_len = 0;
        }
        if (status == SEC_I_CONTEXT_EXPIRED) co_return Decrypted::closed;
        if (status == SEC_I_RENEGOTIATE) co_await post_handshake();
        co_return Decrypted::data;
    }

    // Handshake messages after the handshake (TLS 1.3 session tickets and key updates,
    // a TLS 1.2 renegotiation) go back through InitializeSecurityContext with the bytes
    // left over, for as many rounds as the exchange takes: more input where a message
    // is incomplete, our tokens out in order with the records, until it reports done.
    asio::awaitable<void> post_handshake() {
        post_handshake_running = true;
        struct Running {
            Core& core;
            ~Running() {
                core.post_handshake_running = false;
                core.send_progress.cancel();
            }
        } running{*this};
        SEC_WCHAR* name = target.empty() ? nullptr : target.data();
        for (;;) {
            SecBuffer in_buffers[2] = {
                {static_cast<unsigned long>(in_len), SECBUFFER_TOKEN, in.data()},
                {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc in_desc = {SECBUFFER_VERSION, 2, in_buffers};
            SecBuffer outs[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
            SecBufferDesc outs_desc = {SECBUFFER_VERSION, 2, outs};
            ULONG attributes = 0;
            const bool had_input = in_len > 0;
            const SECURITY_STATUS status = InitializeSecurityContextW(
                credentials->get(), context.get(), name, REQUEST_FLAGS, 0, 0,
                had_input ? &in_desc : nullptr, 0, nullptr, &outs_desc, &attributes, nullptr);
            ContextBuffer token, alert;
            token.take(outs[0].pvBuffer);
            alert.take(outs[1].pvBuffer);
            if (status == SEC_E_INCOMPLETE_MESSAGE) {
                co_await receive_more_during_post_handshake();
                continue;
            }
            if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
                throw boost::system::system_error(make_error(StreamErrc::renegotiation_failed));
            }
            if (outs[0].cbBuffer > 0 && outs[0].pvBuffer != nullptr) {
                send_token_soon(outs[0].pvBuffer, outs[0].cbBuffer);
            }
            if (had_input) {
                if (in_buffers[1].BufferType == SECBUFFER_EXTRA && in_buffers[1].cbBuffer > 0) {
                    keep_extra(in_buffers[1]);
                } else {
                    in_len = 0;
                }
            }
            // Done: what is left over are records for the reader.
            if (status == SEC_E_OK) co_return;
            if (in_len == 0) co_await receive_more_during_post_handshake();
        }
    }

    asio::awaitable<void> receive_more_during_post_handshake() {
        const error_code ec = co_await receive();
        if (ec == asio::error::eof)
            throw boost::system::system_error(make_error(StreamErrc::truncated));
        if (ec) throw boost::system::system_error(ec);
    }

    // Tries the cheapest source first: decrypted text, then a record already received, then the
    // socket. A record of 1000 bytes read with a buffer of 600 gives 600 and then 400, the second
    // time without touching the socket or Schannel.
    asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) {
        for (;;) {
            if (plain_pos < plain.size()) {
                const std::size_t n = std::min(buffer.size(), plain.size() - plain_pos);
                std::memcpy(buffer.data(), plain.data() + plain_pos, n);
                plain_pos += n;
                co_return n;
            }
            // Stands after the check of plain, so that text which arrived ahead of the
            // close-notify is delivered before the end of file.
            if (peer_closed) throw boost::system::system_error(asio::error::eof);
            if (in_len > 0) {
                const Decrypted d = co_await decrypt();
                if (d == Decrypted::closed) peer_closed = true;
                // A closed stream also goes round again, to hand out any remaining text and then
                // report the end. An incomplete record falls through to the receive below.
                if (d != Decrypted::need_more) continue;
            }
            const error_code ec = co_await receive();
            if (ec == asio::error::eof) {
                // No close-notify: the peer or the path cut the stream, possibly inside a
                // record. The same as a lost connection to the callers.
                throw boost::system::system_error(make_error(StreamErrc::truncated));
            }
            if (ec) throw boost::system::system_error(ec);
        }
    }

    asio::awaitable<std::size_t> write_some(asio::const_buffer buffer) {
        while (post_handshake_running) {
            error_code ignored;
            co_await send_progress.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        if (send_failure) throw boost::system::system_error(send_failure);
        const std::size_t n = std::min<std::size_t>(buffer.size(), sizes.cbMaximumMessage);
        std::vector<char> record(sizes.cbHeader + n + sizes.cbTrailer);
        std::memcpy(record.data() + sizes.cbHeader, buffer.data(), n);
        SecBuffer buffers[4] = {
            {sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
            {static_cast<unsigned long>(n), SECBUFFER_DATA, record.data() + sizes.cbHeader},
            {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes.cbHeader + n},
            {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
        if (EncryptMessage(context.get(), 0, &desc, 0) != SEC_E_OK) {
            throw boost::system::system_error(make_error(StreamErrc::encrypt_failed));
        }
        // Header, data and trailer lie one after the other in `record`; the trailer may
        // have come out shorter than its room.
        record.resize(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
        co_await send(std::move(record));
        co_return n;
    }

    asio::awaitable<void> shutdown() {
        if (!context.valid() || !socket.is_open()) co_return;
        DWORD type = SCHANNEL_SHUTDOWN;
        SecBuffer control[1] = {{sizeof(type), SECBUFFER_TOKEN, &type}};
        SecBufferDesc control_desc = {SECBUFFER_VERSION, 1, control};
        if (ApplyControlToken(context.get(), &control_desc) != SEC_E_OK) co_return;
        SecBuffer outs[1] = {{0, SECBUFFER_TOKEN, nullptr}};
        SecBufferDesc outs_desc = {SECBUFFER_VERSION, 1, outs};
        ULONG attributes = 0;
        SEC_WCHAR* name = target.empty() ? nullptr : target.data();
        const SECURITY_STATUS status =
            InitializeSecurityContextW(credentials->get(), context.get(), name, REQUEST_FLAGS, 0,
                                       0, nullptr, 0, nullptr, &outs_desc, &attributes, nullptr);
        ContextBuffer token;
        token.take(outs[0].pvBuffer);
        if ((status == SEC_E_OK || status == SEC_I_CONTEXT_EXPIRED) && outs[0].cbBuffer > 0) {
            // After every record queued before it.
            co_await send(outs[0].pvBuffer, outs[0].cbBuffer);
        }
    }

    // May run more than once, from async_shutdown, connect and the stream's destructor, and so
    // ignores errors. A read still waiting on the socket ends with operation_aborted.
    void close() {
        error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }
};

// Runs one operation of the core as a coroutine and completes the caller's handler
// with (error, bytes); the handler's cancellation slot reaches the operation.
template <typename Op, typename Handler>
void run_operation(const std::shared_ptr<Core>& core, Op op, Handler handler) {
    // Fetched before the handler is moved into the completion function further down; afterwards
    // the handler no longer holds its slot.
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::co_spawn(
        core->socket.get_executor(),
        [core, op = std::move(op)]() -> asio::awaitable<std::pair<error_code, std::size_t>> {
            // Errors of the socket and of the TLS layer both arrive as system_error and become the
            // handler's error code, with a count of 0.
            try {
                co_return std::pair<error_code, std::size_t>{{}, co_await op(*core)};
            } catch (const boost::system::system_error& e) {
                co_return std::pair<error_code, std::size_t>{e.code(), 0};
            }
        },
        asio::bind_cancellation_slot(
            slot, [handler = std::move(handler)](std::exception_ptr failure,
                                                 std::pair<error_code, std::size_t> result) mutable {
                // Reached by exceptions other than system_error, such as a failed allocation. The
                // handler takes no exception, so it gets operation_aborted.
                if (failure) result = {asio::error::operation_aborted, 0};
                std::move(handler)(result.first, result.second);
            }));
}

class SchannelStream final : public Stream {
public:
    explicit SchannelStream(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    // Closes explicitly, because an operation in flight still holds the Core and would otherwise
    // keep the socket open. Closing ends that operation, which then lets go of the Core.
    ~SchannelStream() override { core_->close(); }

    executor_type get_executor() override { return core_->socket.get_executor(); }

    void close() override { core_->close(); }

    asio::awaitable<void> async_shutdown() override {
        // A copy of its own, so that the Core stays alive if the stream is destroyed while this
        // coroutine is suspended. After the co_await it uses core and no member of the stream.
        auto core = core_;
        try {
            co_await core->shutdown();
        } catch (const boost::system::system_error&) {
            // The peer is gone already; closing is all that is left.
        }
        core->close();
    }

    bool is_open() const override { return core_->socket.is_open(); }
    std::string remote_endpoint() const override { return remote_; }
    void set_remote(std::string remote) { remote_ = std::move(remote); }

protected:
    void do_read_some(asio::mutable_buffer buffer, ReadHandler handler) override {
        // The lambda copies the pointer and the size, not the bytes, so the caller's memory must
        // stay valid until the handler has run.
        run_operation(core_, [buffer](Core& c) { return c.read_some(buffer); }, std::move(handler));
    }
    void do_write_some(asio::const_buffer buffer, WriteHandler handler) override {
        run_operation(core_, [buffer](Core& c) { return c.write_some(buffer); }, std::move(handler));
    }

private:
    std::shared_ptr<Core> core_;
    std::string remote_;
};

}  // namespace

asio::awaitable<std::unique_ptr<Stream>> Stream::connect(Context& context, std::string host,
                                                         std::string port) {
    auto ex = co_await asio::this_coro::executor;
    auto transport =
        co_await proxy::open_transport(context.proxy(), context.proxy_limits(), host, port);

    auto core = std::make_shared<Core>(ex, context.impl().credentials);
    auto stream = std::make_unique<SchannelStream>(core);
    core->socket = std::move(transport.socket);
    stream->set_remote(std::move(transport.remote));

    // Server name indication is for DNS names only.
    if (!is_address_literal(host)) core->target = courier::platform::widen(host);
    co_await core->handshake();
    if (context.verify_peer()) {
        if (auto failure = verify_server(core->context.get(), context.impl().bundle, host)) {
            core->close();
            throw TlsError(std::move(*failure));
        }
    }
    co_return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace courier::tls
