#include "service/log_handler.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "service/abandon.h"
#include "service/config.h"
#include "platform/file_path.h"
#include "service/json_text.h"

namespace courier {
namespace {

// Bytes at the end of `bytes` that begin a UTF-8 character whose remaining bytes have
// not been read yet. Malformed endings return 0 so that the text check reports them.
std::size_t incomplete_tail(std::string_view bytes) {
    const std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
        auto b = static_cast<unsigned char>(bytes[n - back]);
        if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
        std::size_t need = 0;
        if (b >= 0xC2 && b <= 0xDF)
            need = 2;
        else if (b >= 0xE0 && b <= 0xEF)
            need = 3;
        else if (b >= 0xF0 && b <= 0xF4)
            need = 4;
        return need > back ? back : 0;
    }
    return 0;
}

}  // namespace

void LogHandler::handle(const MessagePtr& message, Queue& queue) {
    const auto path = config_.get_log_path("agent");
    // Only what the file holds now: our own lines about this transfer are not sent.
    std::uintmax_t remaining = std::filesystem::file_size(platform::path_from_utf8(path));

    std::ifstream in(platform::path_from_utf8(path), std::ios::binary);
    if (!in) throw std::runtime_error("cannot open log file " + path);

    std::string piece;
    std::size_t carried = 0;  // bytes of a cut character at the front of `piece`
    while (remaining > 0) {
        if (queue.is_closed()) {
            // The pieces queued so far go out on the next link, then this final reply.
            put_abandoned(queue, message->get_query_id());
            return;
        }
        const auto ask =
            static_cast<std::size_t>(std::min<std::uintmax_t>(PIECE_BYTES - carried, remaining));
        remaining -= ask;
        piece.resize(carried + ask);
        in.read(piece.data() + carried, static_cast<std::streamsize>(ask));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;  // the file shrank
        piece.resize(carried + got);

        std::string next;
        if (remaining > 0 && got == ask) {
            carried = incomplete_tail(piece);
            next = piece.substr(piece.size() - carried);
            piece.resize(piece.size() - carried);
        } else {
            carried = 0;
        }
        if (!piece.empty()) {
            json::Writer w;
            w.begin_object().key("data").value(piece).end_object();
            auto reply = message->copy();
            reply->set_payload_raw(std::move(w).str());
            queue.put(Queue::PRIORITY_LOW, std::move(reply));
        }
        piece = std::move(next);
        if (got < ask) break;
    }
    // A character cut by the end of what we could read is not text either.
    if (carried > 0) throw json::EncodingError("log file ends inside a UTF-8 character");

    queue.put(Queue::PRIORITY_LOW, Message::create_final(message->get_query_id()));
}

}  // namespace courier
