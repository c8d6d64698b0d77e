// Packs written replies for the resend cache on a thread of its own, so that the event
// loop, which carries every stream of the link, only writes. Each packed payload comes back
// to the loop, which swaps it in (where it is smaller and still the reply's payload) and calls
// `on_packed` with the reply, so the cache can count the reply as it is now held.
//
// Waking another thread costs about as much as packing a reply, so replies are handed over
// in batches: submit() collects them and passes BATCH at a time, flush() passes what has been
// collected (the sender calls it when it has nothing more to write), and the results of a
// batch come back together. The sender only hands replies over while others wait behind them;
// when it keeps up, it packs them itself.
//
// The backlog is bounded: submit() refuses a reply when JOBS replies or TEXT_BYTES bytes of
// text already wait, or when the reply alone is over TEXT_BYTES; the caller then packs it
// itself, as it would without a packer. A reply written again while its packing is under way
// may be submitted again: the text is shared and immutable, and only the first result that
// still matches the reply's payload is taken.
//
// Loop thread: construction, submit(), destruction (or after the loop has stopped). The
// destructor joins the packing thread; results still queued on the loop are then dropped.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
#include <memory>

#include "service/message.h"

namespace courier {

class ReplyPacker {
public:
    static constexpr std::size_t JOBS = 64;
    static constexpr std::size_t TEXT_BYTES = std::size_t{16} * 1024 * 1024;
    static constexpr std::size_t BATCH = 8;

    using OnPacked = std::function<void(const MessagePtr&)>;

    ReplyPacker(boost::asio::any_io_executor loop, OnPacked on_packed);
    ~ReplyPacker();
    ReplyPacker(const ReplyPacker&) = delete;
    ReplyPacker& operator=(const ReplyPacker&) = delete;

    // True when the reply has been taken, or has nothing worth packing; false when the
    // backlog is full and the caller should pack it now.
    bool submit(const MessagePtr& reply);
    // Hands the replies collected so far to the packing thread.
    void flush();
    // Replies taken whose result has not reached the loop yet (loop thread).
    std::size_t waiting() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace courier
