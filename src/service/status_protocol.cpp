#include "service/status_protocol.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "platform/crypto.h"
#include "service/json_input.h"
#include "service/json_text.h"

namespace courier::status_protocol {

namespace {

constexpr std::size_t NONCE_BYTES = 32;
constexpr std::size_t HEX_LEN = 2 * NONCE_BYTES;

std::string to_hex(const std::uint8_t* data, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(2 * n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        // The high half of the byte comes first: 0xA7 becomes "a7".
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0f];
    }
    return out;
}

std::string one_member(std::string_view name, std::string_view text) {
    json::Writer w;
    w.begin_object().key(name).value(text).end_object();
    return std::move(w).str();
}

}  // namespace

std::string new_nonce() {
    std::array<std::uint8_t, NONCE_BYTES> bytes{};
    platform::secure_random_bytes(bytes.data(), bytes.size());
    return to_hex(bytes.data(), bytes.size());
}

// The prefix comes before the nonce, and both sides must join them in that order or the proofs
// differ. The 32 bytes of the MAC become 64 digits.
std::string proof(std::string_view key, std::string_view prefix, std::string_view nonce) {
    std::string text;
    text.reserve(prefix.size() + nonce.size());
    text.append(prefix).append(nonce);
    const auto mac = platform::hmac_sha256(key, text);
    return to_hex(mac.data(), mac.size());
}

bool same_proof(std::string_view expected, std::string_view given) {
    return platform::constant_time_equal(expected, given);
}

// Upper-case digits are refused, in keeping with to_hex(), which writes lower case only.
bool is_nonce(std::string_view text) {
    return text.size() == HEX_LEN && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::string challenge_line(std::string_view nonce) { return one_member("challenge", nonce); }

std::string client_proof_line(std::string_view response, std::string_view nonce) {
    json::Writer w;
    w.begin_object().key("response").value(response).key("challenge").value(nonce).end_object();
    return std::move(w).str();
}

std::string endpoint_proof_line(std::string_view response) {
    return one_member("response", response);
}

std::optional<StatusRecord> parse_line(std::string_view line) {
    try {
        return json::parse_ordered(line);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> string_member(const StatusRecord& object, const char* name) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(name);
    // The type is checked first because get() would throw on a member that is not a string.
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string ok_reply() { return R"({"ok": true})"; }

std::string ok_result(bool result) {
    json::Writer w;
    w.begin_object().key("ok").value(true).key("result").value(result).end_object();
    return std::move(w).str();
}

std::string ok_count(std::size_t count) {
    json::Writer w;
    w.begin_object().key("ok").value(true).key("result").value(count).end_object();
    return std::move(w).str();
}

std::string error_reply(std::string_view text) {
    json::Writer w;
    w.begin_object().key("ok").value(false).key("error").value(text).end_object();
    return std::move(w).str();
}

// A null pointer means that no record came. That case has its own "empty" member, so it stays
// distinct from a record that is itself JSON null. StatusQueue::put() measures records with this
// same text, so the check there matches what is sent.
std::string take_reply(const StatusRecord* record) {
    json::Writer w;
    w.begin_object().key("ok").value(true);
    if (record)
        w.key("item").value(*record);
    else
        w.key("empty").value(true);
    w.end_object();
    return std::move(w).str();
}

void diagnostic(logging::Level level, std::string_view message) {
    // Levels are compared by their numeric values; a message below the root level is dropped
    // before any formatting.
    if (static_cast<int>(level) < static_cast<int>(logging::root_level())) return;
    logging::Record record{std::time(nullptr), level, "endpoint", message, {}};
    const std::string line = logging::format_record(record);
    // Written by length in a single call, then flushed so that the message does not linger in a
    // buffer.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace courier::status_protocol
