// The wire of the local status endpoint, shared by its serving side and its client:
// line framing (one JSON object per line, a bounded length), the texts of answers, and
// the mutual key proof (HMAC-SHA256 over fresh nonces). docs/status-endpoint.md
// describes the encoding for other programs.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "service/logging_config.h"

namespace courier {

// Records keep their member order across the endpoint.
using StatusRecord = nlohmann::ordered_json;

namespace status_protocol {

// Longest line, its "\n" included.
inline constexpr std::size_t MAX_LINE = 65536;
// Longest line during the key proof, its "\n" included: the proof messages are a few
// hundred bytes, so a connection that has not proved the key holds little memory.
inline constexpr std::size_t MAX_PROOF_LINE = 1024;

// ---- Key proof ----
// Prefixes of the two proofs, so that neither side can hand the other's back.
inline constexpr std::string_view CLIENT_PREFIX = "client:";
inline constexpr std::string_view ENDPOINT_PREFIX = "endpoint:";

// A fresh nonce: 32 secure random bytes as 64 lowercase hex digits.
std::string new_nonce();
// HEX(HMAC-SHA256(key, prefix + nonce)), 64 lowercase hex digits.
std::string proof(std::string_view key, std::string_view prefix, std::string_view nonce);
// Compares a proof with the expected one in time that does not depend on the content.
bool same_proof(std::string_view expected, std::string_view given);
// 64 lowercase hex digits.
bool is_nonce(std::string_view text);

// The endpoint's first line: {"challenge": NONCE}.
std::string challenge_line(std::string_view nonce);
// The client's answer: {"response": PROOF, "challenge": NONCE}.
std::string client_proof_line(std::string_view response, std::string_view nonce);
// The endpoint's answer: {"response": PROOF}.
std::string endpoint_proof_line(std::string_view response);

// ---- Framing and answers ----
// The parsed line, or nullopt when it is not JSON.
std::optional<StatusRecord> parse_line(std::string_view line);
// A string member of an object, or nullopt when absent or not a string.
std::optional<std::string> string_member(const StatusRecord& object, const char* name);

std::string ok_reply();
std::string ok_result(bool result);
std::string ok_count(std::size_t count);
std::string error_reply(std::string_view text);
// The answer to a take: {"ok": true, "item": RECORD}, or {"ok": true, "empty": true}
// without a record.
std::string take_reply(const StatusRecord* record);
// True when `text` plus its "\n" fits a line.
inline bool fits_line(std::string_view text) { return text.size() + 1 <= MAX_LINE; }

// The endpoint's own diagnostics: standard error only, at the program's level, so
// that nothing about its connections (a wrong key among them) reaches the log file.
void diagnostic(logging::Level level, std::string_view message);

}  // namespace status_protocol
}  // namespace courier
