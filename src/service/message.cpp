/*
 * Converts messages between their one-line JSON form and Message objects, and manages how a
 * payload is held. Parsing a line leaves the payload as a parsed value, set_payload_raw stores it
 * as JSON text, and packing swaps that text for a compressed form. Readers accept whichever form
 * is present, and serialization turns it back into text. A message is either a request or a reply,
 * and that flag decides which fields are read and written.
 */
#include "service/message.h"

#include <charconv>
#include <limits>
#include <utility>

#include "service/json_input.h"
#include "service/json_text.h"
#include "service/packed_text.h"
#include "service/utf8.h"

namespace courier {

namespace {

using ordered_json = nlohmann::ordered_json;

void append_int(std::string& out, std::int64_t n) {
    // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion
    // always fits. No terminating zero is written, hence the append up to res.ptr.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
}

// A JSON integer that fits in 64 signed bits.
std::optional<std::int64_t> as_int64(const ordered_json& v) {
    // The unsigned test comes first because is_number_integer is also true for unsigned values.
    // 9223372036854775808, one above the signed maximum, gives nullopt here instead of wrapping to
    // a negative number.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

// Error texts may come from anywhere (driver messages, system errors); the writer refuses
// bytes that are not UTF-8, so replace those here rather than fail when the reply is sent.
std::string to_valid_utf8(std::string text) { return utf8::to_valid(std::move(text)); }

}  // namespace

std::string QueryId::to_string() const {
    if (is_integer()) return std::to_string(as_integer());
    return as_string();
}

// Keeps the id's own type: integer 7 is written as 7 and string "7" with its quotes, so the peer
// gets back the kind of id it sent.
void QueryId::append_json(std::string& out) const {
    if (is_integer())
        append_int(out, as_integer());
    else
        json::append_string(out, as_string());
}

// Builds replies only; create_request starts from the default constructor instead.
Message::Message(QueryId query_id, bool final)
    : query_id_(std::move(query_id)), final_(final), reply_(true) {}

// An error reply is also the final one, so nothing should follow it for this query.
MessagePtr Message::create_error(QueryId query_id, int code, std::string text) {
    auto msg = std::make_shared<Message>(std::move(query_id), true);
    msg->error_ = MessageError{code, to_valid_utf8(std::move(text))};
    return msg;
}

MessagePtr Message::create_final(QueryId query_id) {
    return std::make_shared<Message>(std::move(query_id), true);
}

MessagePtr Message::create_request(QueryId query_id, std::string payload_json,
                                   std::optional<std::int64_t> agent_id, bool debug) {
    auto msg = std::make_shared<Message>();
    msg->query_id_ = std::move(query_id);
    msg->agent_id_ = agent_id;
    msg->debug_ = debug;
    msg->set_payload_raw(std::move(payload_json));
    return msg;
}

// Fills a local message and assigns it at the end, so a line that throws leaves this object as it
// was. Only bad JSON, a missing or mistyped query_id, or a request whose payload is not an object
// is refused; other fields of the wrong type are ignored.
void Message::parse_raw_data(std::string_view line) {
    ordered_json doc;
    try {
        doc = json::parse_ordered(line);
    } catch (const ordered_json::exception& e) {
        throw MessageParseError(std::string("message is not JSON: ") + e.what());
    }
    if (!doc.is_object()) throw MessageParseError("message is not a JSON object");

    Message m;
    auto it = doc.find("query_id");
    if (it == doc.end()) throw MessageParseError("message has no query_id");
    if (it->is_string()) {
        m.query_id_ = QueryId(it->get<std::string>());
    } else if (auto id = as_int64(*it)) {
        m.query_id_ = QueryId(*id);
    } else {
        throw MessageParseError("query_id is neither a string nor an integer");
    }

    if (it = doc.find("sequence_id"); it != doc.end()) {
        // An integer sequence_id is what makes the message a reply, so this must run before the
        // reply-only fields and the payload check below.
        if (auto seq = as_int64(*it)) {
            m.reply_ = true;
            m.sequence_id_ = *seq;
        }
    }
    if (it = doc.find("agent_id"); it != doc.end()) m.agent_id_ = as_int64(*it);
    if (it = doc.find("debug"); it != doc.end() && it->is_boolean()) m.debug_ = it->get<bool>();

    if (m.reply_) {
        if (it = doc.find("final"); it != doc.end() && it->is_boolean()) m.final_ = it->get<bool>();
        if (it = doc.find("error"); it != doc.end() && it->is_object()) {
            auto code = it->find("code");
            auto text = it->find("text");
            if (code != it->end() && text != it->end() && text->is_string()) {
                // The range is checked before narrowing to int: a code of 2147483648 leaves the
                // message without an error.
                if (auto c = as_int64(*code); c && *c >= std::numeric_limits<int>::min() &&
                                              *c <= std::numeric_limits<int>::max())
                    m.error_ = MessageError{static_cast<int>(*c), text->get<std::string>()};
            }
        }
    }

    if (it = doc.find("payload"); it != doc.end()) {
        if (!m.reply_ && !it->is_object())
            throw MessageParseError("payload of a request is not a JSON object");
        // Moves the value out of doc, which is not read again after this.
        m.payload_ = std::move(*it);
    }
    *this = std::move(m);
}

std::string Message::serialize() const {
    std::string out;
    serialize_into(out);
    return out;
}

// Appends to out and keeps what it already holds, so a caller can collect several messages in one
// buffer.
void Message::serialize_into(std::string& out) const {
    std::size_t payload_size = payload_raw_ ? payload_raw_->size() : 0;
    std::string parsed_payload;
    if (!payload_raw_ && (payload_ || payload_packed_)) {
        parsed_payload = get_payload_raw();
        payload_size = parsed_payload.size();
    }
    // Raw text is used in place without a copy; the other forms are first turned into text in
    // parsed_payload, which must live until the end of the function.
    const std::string& payload_text = payload_raw_ ? *payload_raw_ : parsed_payload;
    const bool has_payload_text = has_payload();

    // Two extra bytes for the quotes of a string id, or 20 for the longest integer.
    std::size_t id_size = query_id_.is_string() ? query_id_.as_string().size() + 2 : 20;
    // The error text may grow when escaped; one extra reallocation then is acceptable.
    out.reserve(out.size() + 96 + id_size + payload_size + (error_ ? error_->text.size() : 0));

    out += "{\"query_id\": ";
    query_id_.append_json(out);
    if (reply_) {
        out += ", \"sequence_id\": ";
        append_int(out, sequence_id_);
        out += final_ ? ", \"final\": true" : ", \"final\": false";
        // An error takes the place of the payload: a reply holding both sends only the error.
        if (error_) {
            out += ", \"error\": {\"code\": ";
            append_int(out, error_->code);
            out += ", \"text\": ";
            json::append_string(out, error_->text);
            out += '}';
        } else if (has_payload_text) {
            out += ", \"payload\": ";
            out += payload_text;
        }
    } else {
        if (agent_id_) {
            out += ", \"agent_id\": ";
            append_int(out, *agent_id_);
        }
        if (debug_) out += ", \"debug\": true";
        if (has_payload_text) {
            out += ", \"payload\": ";
            out += payload_text;
        }
    }
    out += '}';
}

// Starts a reply to this message under the same query_id. Raw or packed payload text is shared
// through its pointer, not duplicated. The request's payload stays in the copy until
// set_payload_raw replaces it.
MessagePtr Message::copy() const {
    auto msg = std::make_shared<Message>(*this);
    msg->reply_ = true;
    msg->final_ = false;
    msg->sequence_id_ = 0;
    msg->error_.reset();
    return msg;
}

namespace {

// Calls f with the payload's parsed value (null when there is none or its text does
// not parse).
template <typename F>
auto with_payload(const std::shared_ptr<const std::string>& raw,
                  const std::shared_ptr<const PackedText>& packed,
                  const std::optional<ordered_json>& parsed, F&& f) {
    // Text is parsed anew on each call and the result is not kept. The value then dies on return,
    // so f must return a copy and no reference into it.
    if (parsed) return f(*parsed);
    if (raw || packed) {
        auto value = raw ? json::parse_ordered_or_discard(*raw)
                         : json::parse_ordered_or_discard(packed->unpack());
        if (!value.is_discarded()) return f(value);
    }
    return f(ordered_json());
}

}  // namespace

std::optional<std::string> Message::get_payload_method() const {
    return with_payload(payload_raw_, payload_packed_, payload_,
                        [](const ordered_json& p) -> std::optional<std::string> {
                            if (!p.is_object()) return std::nullopt;
                            auto it = p.find("method");
                            if (it == p.end() || !it->is_string()) return std::nullopt;
                            return it->get<std::string>();
                        });
}

// A missing key, a payload that is not an object and a stored null all give null.
nlohmann::json Message::get_payload_value(std::string_view key) const {
    return with_payload(payload_raw_, payload_packed_, payload_,
                        [key](const ordered_json& p) -> nlohmann::json {
                            if (!p.is_object()) return nullptr;
                            auto it = p.find(key);
                            if (it == p.end()) return nullptr;
                            return nlohmann::json(*it);
                        });
}

// A parsed payload is written anew, so its spacing and escapes may differ from the line it came
// from. An empty string means there is no payload.
std::string Message::get_payload_raw() const {
    if (payload_raw_) return *payload_raw_;
    if (payload_packed_) return payload_packed_->unpack();
    if (payload_) return json::dump(*payload_);
    return {};
}

// Clears the other two forms, since with_payload would prefer a leftover parsed value over the new
// text.
void Message::set_payload_raw(std::string json_text) {
    payload_.reset();
    payload_packed_.reset();
    if (json_text.empty())
        payload_raw_.reset();
    else
        payload_raw_ = std::make_shared<const std::string>(std::move(json_text));
}

void Message::pack_payload() {
    // Short texts stay as they are; nothing is gained by moving them, nor by copying them
    // into a packed form that would be thrown away.
    auto text = payload_text_to_pack();
    if (!text) return;
    // The three steps are separate so that a caller can also compress between taking the text and
    // adopting the result.
    adopt_packed_payload(text, std::make_shared<const PackedText>(PackedText::pack(*text)));
}

std::shared_ptr<const std::string> Message::payload_text_to_pack() const {
    if (!payload_raw_ || payload_raw_->size() < PackedText::MIN_PACKED_SIZE) return nullptr;
    return payload_raw_;
}

// Compares pointers, not contents: if the payload was replaced after payload_text_to_pack, the
// packed form is stale and is refused. The caller's pointer keeps the old text alive, so its
// address cannot be reused meanwhile. On false the message is unchanged.
bool Message::adopt_packed_payload(const std::shared_ptr<const std::string>& text,
                                   std::shared_ptr<const PackedText> packed) {
    // Text that does not shrink stays as it is.
    if (!text || payload_raw_ != text || !packed || !packed->is_compressed()) return false;
    payload_packed_ = std::move(packed);
    payload_raw_.reset();
    return true;
}

std::size_t Message::stored_size() const {
    std::size_t bytes = sizeof(Message);
    if (query_id_.is_string()) bytes += query_id_.as_string().size();
    if (error_) bytes += error_->text.size();
    if (payload_raw_) bytes += payload_raw_->size();
    if (payload_packed_) bytes += sizeof(PackedText) + payload_packed_->stored_size();
    // Measuring a parsed payload writes it out in full, so this costs as much as a dump.
    if (payload_) bytes += json::dump(*payload_).size();
    return bytes;
}

// Counts text forms only; a payload held as a parsed value gives 0.
std::size_t Message::payload_stored_size() const {
    if (payload_packed_) return payload_packed_->stored_size();
    if (payload_raw_) return payload_raw_->size();
    return 0;
}

}  // namespace courier
