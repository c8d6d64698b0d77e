// The envelope of a received line: parse, then everything the client and the
// handlers read from it, and the written forms, which must read back the same.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "service/message.h"

using namespace courier;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);

    // An error reply carries any text, which must still give a JSON line.
    const std::string written =
        Message::create_error(QueryId("q"), 1, std::string(line))->serialize();
    if (!nlohmann::json::accept(written)) __builtin_trap();

    Message message;
    try {
        message.parse_raw_data(line);
    } catch (const MessageParseError&) {
        return 0;
    }
    (void)message.get_payload_method();
    (void)message.get_payload_value("prev_sequence");
    (void)message.get_payload_value("method");
    (void)message.get_payload_raw();
    (void)message.get_query_id().to_string();

    // What we write of a parsed envelope reads back to the same envelope.
    const std::string text = message.serialize();
    Message again;
    again.parse_raw_data(text);
    if (again.serialize() != text) __builtin_trap();
    if (!(again.get_query_id() == message.get_query_id())) __builtin_trap();

    // A reply built from the request (as the handlers do) is a JSON line too.
    const MessagePtr reply = message.copy();
    reply->set_is_final(true);
    if (!nlohmann::json::accept(reply->serialize())) __builtin_trap();
    return 0;
}
