#include "service/status_objects.h"

#include <string>

namespace courier {

using std::chrono::milliseconds;

std::uint64_t StatusWatchers::add(Callback callback) {
    std::lock_guard lock(mutex_);
    // Ids are not reused, so removing an old id cannot hit a later callback.
    const std::uint64_t id = next_id_++;
    callbacks_.emplace(id, std::move(callback));
    return id;
}

void StatusWatchers::remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    callbacks_.erase(id);
}

void StatusWatchers::notify() {
    // Under the lock, so that remove() waits for a callback that is running.
    std::lock_guard lock(mutex_);
    // A callback must not call add(), remove() or notify() on this same object: the mutex is held
    // and is not recursive.
    for (auto& [id, callback] : callbacks_) callback();
}

void StatusEvent::set() {
    {
        std::lock_guard lock(mutex_);
        flag_ = true;
    }
    cv_.notify_all();
    watchers_.notify();
}

void StatusEvent::clear() {
    std::lock_guard lock(mutex_);
    flag_ = false;
}

bool StatusEvent::is_set() const {
    std::lock_guard lock(mutex_);
    return flag_;
}

bool StatusEvent::wait(std::optional<milliseconds> timeout) const {
    std::unique_lock lock(mutex_);
    if (!timeout) {
        cv_.wait(lock, [this] { return flag_; });
        return true;
    }
    return cv_.wait_for(lock, *timeout, [this] { return flag_; });
}

void StatusQueue::put(StatusRecord record) {
    // Built only to measure the line a client would receive. With the "\n" counted, 65535 bytes
    // still pass and 65536 throw.
    const std::string answer = status_protocol::take_reply(&record);
    if (!status_protocol::fits_line(answer))
        throw StatusRecordTooLong("a record of " + std::to_string(answer.size()) +
                                  " bytes as JSON text is longer than the endpoint can send");
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(record));
    }
    cv_.notify_one();
    watchers_.notify();
}

void StatusQueue::put_back(StatusRecord record) {
    {
        std::lock_guard lock(mutex_);
        items_.push_front(std::move(record));
    }
    cv_.notify_one();
    watchers_.notify();
}

std::optional<StatusRecord> StatusQueue::take(milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The condition is tested before any waiting, so a timeout of 0 still returns a record that is
    // already queued.
    if (!cv_.wait_for(lock, timeout, [this] { return !items_.empty(); })) return std::nullopt;
    StatusRecord record = std::move(items_.front());
    items_.pop_front();
    return record;
}

std::optional<StatusRecord> StatusQueue::try_take() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    StatusRecord record = std::move(items_.front());
    items_.pop_front();
    return record;
}

std::size_t StatusQueue::qsize() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace courier
