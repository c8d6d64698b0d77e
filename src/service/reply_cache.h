// The sent-message cache: the replies most recently taken for sending, oldest first,
// kept so that after a reconnection the agent can resend what the server missed.
//
// Two limits, whichever is reached first: MAX_REPLIES replies, and a budget of stored
// bytes (payloads are packed once written, so a reply is counted as it is held; the budget
// is applied when a reply is counted at its stored form). Beyond
// either, the oldest replies are dropped, exactly as falling out of the 1500 does: a
// resume that would need a dropped reply finds too few in the cache and resends nothing.
// Drops for the byte budget are logged as a warning (the first one, then one line per
// MAX_REPLIES further drops). A single reply larger than the whole budget is not kept
// at all, and neither is anything older than it: the cache is emptied, with a warning
// every time. The reply itself is still sent; it only cannot be resent.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>

#include "service/logging_config.h"
#include "service/message.h"

namespace courier {

class ReplyCache {
  public:
    static constexpr std::size_t MAX_REPLIES = 1500;
    static constexpr std::size_t DEFAULT_BYTE_BUDGET = std::size_t{256} * 1024 * 1024;

    explicit ReplyCache(logging::Logger& log, std::size_t byte_budget = DEFAULT_BYTE_BUDGET)
        : log_(log), byte_budget_(byte_budget) {}

    // Appends a reply, counting what it holds now; drops the oldest beyond MAX_REPLIES.
    // The byte budget is applied by recount_newest(), once the reply has its stored form.
    void push_back(MessagePtr reply);
    // The newest reply has its stored form (payload packed after writing): counts it
    // again and drops the oldest replies beyond the byte budget.
    void recount_newest();
    // The newest reply gets its stored form later, off the loop: until recount() counts
    // it, it does not count against the budget, so that the replies before it are judged
    // as they will be held and not dropped for its unpacked size.
    void defer_newest();
    // Counts `reply` again wherever it stands (its payload was packed later); nothing when
    // the cache no longer holds it. Looks from the newest end.
    void recount(const MessagePtr& reply);

    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    const MessagePtr& back() const { return entries_.back().reply; }
    // Takes the newest reply out.
    MessagePtr take_back();
    void clear();

    std::size_t stored_bytes() const { return stored_bytes_; }
    std::size_t byte_budget() const { return byte_budget_; }
    void set_byte_budget(std::size_t bytes) { byte_budget_ = bytes; }

    template <typename F>
    void for_each(F&& f) const {
        for (const auto& e : entries_) f(e.reply);
    }

  private:
    struct Entry {
        MessagePtr reply;
        std::size_t bytes = 0;
    };
    void pop_front();
    // Counts the entry's reply as it is held now, then applies the budget.
    void recount_entry(Entry& entry);
    void enforce_budget();

    logging::Logger& log_;
    std::size_t byte_budget_;
    std::deque<Entry> entries_;
    std::size_t stored_bytes_ = 0;
    // Replies dropped for the budget since the last warning, and whether one was given.
    std::size_t dropped_since_warning_ = 0;
    bool warned_ = false;
};

}  // namespace courier
