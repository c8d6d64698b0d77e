// The envelope of every line exchanged with the agent server after the handshake.
//
// A line is one JSON object (see docs for the full table):
//   request:  {"query_id": ID, "agent_id": N, "debug": true, "payload": {"method": ...}}
//   greeting: {"query_id": 0, "payload": {"prev_sequence": N}}
//   reply:    {"query_id": ID, "sequence_id": N, "final": B, "payload": ...}
//   error:    {"query_id": ID, "sequence_id": N, "final": true, "error": {"code": C, "text": T}}
// ID is a JSON string or integer and every reply echoes it in the same form.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace courier {

// A line that is not a valid envelope.
class MessageParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Identity of a request: a JSON string or a JSON integer (within 64-bit signed range).
// Written back exactly in the form it arrived in.
class QueryId {
public:
    QueryId() : value_(std::int64_t{0}) {}
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    QueryId(T id) : value_(static_cast<std::int64_t>(id)) {}
    QueryId(std::string id) : value_(std::move(id)) {}
    QueryId(std::string_view id) : value_(std::string(id)) {}
    QueryId(const char* id) : value_(std::string(id)) {}

    bool is_integer() const { return std::holds_alternative<std::int64_t>(value_); }
    bool is_string() const { return std::holds_alternative<std::string>(value_); }
    // Precondition: is_integer() / is_string() respectively.
    std::int64_t as_integer() const { return std::get<std::int64_t>(value_); }
    const std::string& as_string() const { return std::get<std::string>(value_); }
    const std::variant<std::int64_t, std::string>& value() const { return value_; }

    // For log lines: the integer in decimal, or the string's text without quotes.
    std::string to_string() const;
    // Appends the JSON form: an integer, or a quoted, escaped string.
    void append_json(std::string& out) const;

    friend bool operator==(const QueryId&, const QueryId&) = default;

private:
    std::variant<std::int64_t, std::string> value_;
};

struct MessageError {
    int code = 0;
    std::string text;
    friend bool operator==(const MessageError&, const MessageError&) = default;
};

class Message;
class PackedText;
// Replies are shared between the handler that builds them, the response queue and the
// sent-message cache; only one of them changes a reply at any time.
using MessagePtr = std::shared_ptr<Message>;

class Message {
public:
    // An empty request envelope, to be filled by parse_raw_data.
    Message() = default;
    // A reply to `query_id`, without payload.
    Message(QueryId query_id, bool final);

    // An error reply (always final). Bytes of `text` that are not UTF-8 are replaced by
    // U+FFFD so that the reply can always be written.
    static MessagePtr create_error(QueryId query_id, int code, std::string text);
    // A final reply without payload: closes a stream.
    static MessagePtr create_final(QueryId query_id);
    // A request (used by tests and the development server). `payload_json` is written
    // verbatim; empty means no payload.
    static MessagePtr create_request(QueryId query_id, std::string payload_json,
                                     std::optional<std::int64_t> agent_id = std::nullopt,
                                     bool debug = false);

    // Fills the envelope from one received line; throws MessageParseError when the line
    // is not a JSON object, has no string/integer "query_id", or (for a request) carries a
    // "payload" that is not an object. A line with an integer "sequence_id" is read as a
    // reply ("final", "error" and any payload value are then read as well).
    // "agent_id" other than an integer and "debug" other than a boolean count as absent.
    void parse_raw_data(std::string_view line);

    // The whole envelope as one line without line end. Replies: "query_id",
    // "sequence_id", "final", then "payload" or "error" (neither when the reply has
    // none). Requests: "query_id", "agent_id" if present, "debug" if true, "payload".
    std::string serialize() const;
    // The same line appended to `out`, without a copy of the payload in between.
    void serialize_into(std::string& out) const;

    // A reply to the same request: same query id, agent id, debug flag and payload,
    // not final, sequence id 0, no error. Shares nothing with this envelope.
    MessagePtr copy() const;

    const QueryId& get_query_id() const { return query_id_; }
    std::int64_t get_sequence_id() const { return sequence_id_; }
    void set_sequence_id(std::int64_t sequence_id) { sequence_id_ = sequence_id; }
    bool is_final() const { return final_; }
    void set_is_final(bool final) { final_ = final; }
    bool is_reply() const { return reply_; }

    // The payload's "method" member; nullopt when there is no payload object or its
    // "method" is missing or not a string.
    std::optional<std::string> get_payload_method() const;
    // The payload's member `key`; null when there is no such member (or no payload
    // object).
    nlohmann::json get_payload_value(std::string_view key) const;
    bool has_payload() const {
        return payload_raw_ != nullptr || payload_packed_ || payload_.has_value();
    }
    // The payload as JSON text; empty when there is none.
    std::string get_payload_raw() const;
    // Replaces the payload by JSON text written by json::Writer (embedded verbatim).
    void set_payload_raw(std::string json_text);
    // Keeps a payload set by set_payload_raw compressed from now on, for replies held after
    // sending; every getter and serialize() give the same text as before.
    void pack_payload();
    // For packing elsewhere: the text pack_payload() would pack now (shared, never changed
    // once set), or null when it would keep the payload as it is.
    std::shared_ptr<const std::string> payload_text_to_pack() const;
    // Takes `packed`, made from `text`, in place of the payload, if the payload is still that
    // text and packing shrank it. True when it was taken.
    bool adopt_packed_payload(const std::shared_ptr<const std::string>& text,
                              std::shared_ptr<const PackedText> packed);
    // Bytes this envelope holds, roughly: the envelope itself, its payload as stored
    // (packed or not) and its texts. A parsed payload counts as its text would.
    std::size_t stored_size() const;
    // Bytes held for a payload set by set_payload_raw, packed or not; 0 for any other.
    std::size_t payload_stored_size() const;

    std::optional<std::int64_t> get_agent_id() const { return agent_id_; }
    bool get_agent_debug() const { return debug_; }
    const std::optional<MessageError>& get_error() const { return error_; }

private:
    QueryId query_id_;
    std::int64_t sequence_id_ = 0;
    bool final_ = false;
    bool reply_ = false;
    bool debug_ = false;
    std::optional<std::int64_t> agent_id_;
    std::optional<MessageError> error_;
    // Exactly one of these holds the payload, if any: the text a handler set (as it is,
    // or packed), or the value parsed from a received line (members kept in their
    // received order).
    std::shared_ptr<const std::string> payload_raw_;
    std::shared_ptr<const PackedText> payload_packed_;
    std::optional<nlohmann::ordered_json> payload_;
};

}  // namespace courier

template <>
struct fmt::formatter<courier::QueryId> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const courier::QueryId& id, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
    }
};
