// "log": sends the agent's log file as it stood when the request came, in pieces.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "service/request_handlers.h"

namespace courier {

class Config;

class LogHandler : public BaseHandler {
public:
    // Largest piece, in bytes of the file.
    static constexpr std::size_t PIECE_BYTES = 51200;

    explicit LogHandler(const Config& config) : config_(config) {}

    std::string method() const override { return "log"; }
    // Puts {"data": text} pieces (not final) at low priority, then a final message.
    // A UTF-8 character cut at a piece border goes whole into the next piece, so the
    // pieces' texts joined are the file's text. Throws, after the pieces already put,
    // on bytes that are not UTF-8. When the queue is closed while pieces remain, the
    // transfer stops with a REQUEST_ABANDONED reply after the pieces already put.
    void handle(const MessagePtr& message, Queue& queue) override;

private:
    const Config& config_;
};

}  // namespace courier
