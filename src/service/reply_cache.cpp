#include "service/reply_cache.h"

namespace courier {

void ReplyCache::push_back(MessagePtr reply) {
    const std::size_t bytes = reply ? reply->stored_size() : 0;
    entries_.push_back({std::move(reply), bytes});
    stored_bytes_ += bytes;
    // One reply came in, so dropping one is enough to get back to the limit.
    if (entries_.size() > MAX_REPLIES) pop_front();
}

void ReplyCache::recount_newest() {
    if (!entries_.empty()) recount_entry(entries_.back());
}

void ReplyCache::defer_newest() {
    if (entries_.empty()) return;
    stored_bytes_ -= entries_.back().bytes;
    entries_.back().bytes = 0;
}

void ReplyCache::recount(const MessagePtr& reply) {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (it->reply == reply) {
            recount_entry(*it);
            return;
        }
    }
}

void ReplyCache::recount_entry(Entry& entry) {
    stored_bytes_ -= entry.bytes;
    entry.bytes = entry.reply ? entry.reply->stored_size() : 0;
    stored_bytes_ += entry.bytes;
    enforce_budget();
}

// The cache must not be empty, since back() on an empty deque is undefined.
MessagePtr ReplyCache::take_back() {
    Entry e = std::move(entries_.back());
    entries_.pop_back();
    stored_bytes_ -= e.bytes;
    return std::move(e.reply);
}

void ReplyCache::clear() {
    entries_.clear();
    stored_bytes_ = 0;
}

void ReplyCache::pop_front() {
    stored_bytes_ -= entries_.front().bytes;
    entries_.pop_front();
}

void ReplyCache::enforce_budget() {
    if (stored_bytes_ <= byte_budget_) return;
    std::size_t dropped = 0;
    while (!entries_.empty() && stored_bytes_ > byte_budget_) {
        pop_front();
        ++dropped;
    }
    // Drops that are not logged add up here, so the next warning's figure includes them.
    dropped_since_warning_ += dropped;
    // An emptied cache is always worth a line; otherwise one line per MAX_REPLIES drops.
    if (!entries_.empty() && warned_ && dropped_since_warning_ < MAX_REPLIES) return;
    if (entries_.empty())
        log_.warning(
            "resend cache: a reply larger than the cache's budget of {} bytes is not kept; "
            "the cache was emptied ({} replies dropped)",
            byte_budget_, dropped_since_warning_);
    else
        log_.warning(
            "resend cache over its budget of {} bytes: {} oldest replies dropped, {} kept",
            byte_budget_, dropped_since_warning_, entries_.size());
    warned_ = true;
    dropped_since_warning_ = 0;
}

}  // namespace courier
