/*
 * Keeps the books on an agent's replies: which sequence ids arrived, which are lost and which
 * requests are finished. A reply line is reduced to ReplyFields by parse_reply or the cheaper
 * scan_reply, and on_reply files it under the newest agent process and under its query. Greetings
 * and sent requests supply the context by which arrivals are judged, so on_greeting has to come
 * before the replies of its link. Changes that can open or complete a query go through update,
 * which keeps the open count and the completion lists in step. print_report reads the accumulated
 * state and changes none of it.
 */
#include "tracker.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace courier::devserver {

using nlohmann::json;

namespace {

// Sequence ids below this get a dense slot; the agent numbers from 1 upward.
constexpr std::int64_t kDenseLimit = std::int64_t{1} << 26;

// Printable JSON even when a string holds bytes that are not UTF-8.
std::string dump(const json& value) {
    // The default strict handler would throw on such a string; replace puts U+FFFD in place of the
    // bad bytes. Indent -1 keeps the text on one line.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Advances s only on a match, so after a failed try the caller can test another alternative at the
// same place.
bool consume(std::string_view& s, std::string_view prefix) {
    if (s.substr(0, prefix.size()) != prefix) return false;
    s.remove_prefix(prefix.size());
    return true;
}

// from_chars accepts no leading space or plus sign and reports overflow as an error; on failure s
// stays where it was. It stops at the first character that is no digit, so "1.5" yields 1 and
// leaves ".5" for the caller's next match to reject.
bool consume_integer(std::string_view& s, std::int64_t& value) {
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || ptr == s.data()) return false;
    s.remove_prefix(static_cast<std::size_t>(ptr - s.data()));
    return true;
}

}  // namespace

// The key is JSON text, quotes included, so the string "7" and the number 7 name different
// queries, and a key can be parsed back into its id.
std::string query_key(const json& query_id) { return dump(query_id); }

// The tolerant reader: member order and spacing do not matter. A missing or mistyped id gives
// nullopt, as does a "final" that is present but not a boolean.
std::optional<ReplyFields> parse_reply(std::string_view line) {
    json doc = json::parse(line, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto qid = doc.find("query_id");
    if (qid == doc.end() || !(qid->is_string() || qid->is_number_integer())) return std::nullopt;
    auto seq = doc.find("sequence_id");
    if (seq == doc.end() || !seq->is_number_integer()) return std::nullopt;
    // An id above the signed maximum is held as unsigned, and get<std::int64_t> would wrap it:
    // 9223372036854775808 would turn into a negative id.
    if (seq->is_number_unsigned() &&
        seq->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    ReplyFields r;
    r.query_id = *qid;
    r.key = query_key(*qid);
    r.sequence_id = seq->get<std::int64_t>();
    if (auto fin = doc.find("final"); fin != doc.end()) {
        if (!fin->is_boolean()) return std::nullopt;
        r.final = fin->get<bool>();
    }
    // A null error counts as no error, and any other value marks one. The code is taken only from
    // an integer inside an object; otherwise error_code keeps its initial value.
    if (auto err = doc.find("error"); err != doc.end() && !err->is_null()) {
        r.error = true;
        if (err->is_object())
            if (auto code = err->find("code"); code != err->end() && code->is_number_integer())
                r.error_code = code->get<int>();
    }
    return r;
}

// Matches one exact byte layout instead of building a JSON tree: {"query_id": 7, "sequence_id":
// 12, "final": true} gives key 7, id 12 and final. Other spacing or member order gives nullopt,
// which means only that the layout does not fit. query_id is left null; query() recovers it from
// the key.
std::optional<ReplyFields> scan_reply(std::string_view s) {
    ReplyFields r;
    if (!consume(s, R"({"query_id": )")) return std::nullopt;
    if (!s.empty() && s.front() == '"') {
        // A string with a backslash is refused, because the same value can be escaped in several
        // ways. The key is copied raw here, so a spelling that dump would not produce could file
        // one query under two keys.
        auto end = s.find_first_of("\"\\", 1);
        if (end == std::string_view::npos || s[end] != '"') return std::nullopt;
        r.key.assign(s.substr(0, end + 1));
        s.remove_prefix(end + 1);
    } else {
        std::int64_t id = 0;
        std::string_view before = s;
        if (!consume_integer(s, id)) return std::nullopt;
        // What consume_integer removed is the difference in length: "42, ..." leaves ", ..." and
        // the key becomes 42.
        r.key.assign(before.substr(0, before.size() - s.size()));
    }
    if (!consume(s, R"(, "sequence_id": )") || !consume_integer(s, r.sequence_id))
        return std::nullopt;
    if (!consume(s, R"(, "final": )")) return std::nullopt;
    if (consume(s, "true"))
        r.final = true;
    else if (!consume(s, "false"))
        return std::nullopt;
    if (consume(s, R"(, "error": )")) {
        r.error = true;
        std::int64_t code = 0;
        // An error object that does not begin with an integer code still counts as an error, only
        // without a code.
        if (consume(s, R"({"code": )") && consume_integer(s, code)) r.error_code = static_cast<int>(code);
    } else if (!consume(s, R"(, "payload": )") && s != "}") {
        return std::nullopt;
    }
    // The body of the payload or error is not checked; only the last byte has to close the object.
    if (s.empty() || (s.back() != '}')) return std::nullopt;
    return r;
}

// One process exists from the start, so processes_.back() is valid everywhere below. No arrival
// slots are filled for the claimed ids; only contiguous is raised, so after a claim of 100 the
// next id looked for is 101.
Tracker::Tracker(std::int64_t first_greeting, TrackerRules rules)
    : rules_(rules), first_greeting_(first_greeting) {
    processes_.emplace_back();
    // The server claims to hold 1 .. first_greeting already.
    processes_.back().contiguous = first_greeting;
}

// The claim counts only for the first process, since a later one numbers afresh. If 1, 2, 3 and 5
// arrived without a claim, the result is 3 under greet_contiguous and 5 otherwise.
std::int64_t Tracker::held() const {
    const Process& p = processes_.back();
    const std::int64_t claimed = processes_.size() == 1 ? first_greeting_ : 0;
    return std::max(claimed, rules_.greet_contiguous ? p.contiguous : p.max);
}

// Unlike held(), this ignores the greeting rule and looks past holes. p.max takes part only once a
// reply has set it.
std::int64_t Tracker::highest() const {
    const Process& p = processes_.back();
    const std::int64_t claimed = processes_.size() == 1 ? first_greeting_ : 0;
    return std::max({claimed, p.contiguous, p.replies ? p.max : 0});
}

// Starts a new link: the raised count is the tag on_reply stamps on arrivals, and link_last_ at 0
// means that no reply has come on this link yet.
void Tracker::on_greeting(std::int64_t greeting) {
    ++greeted_connections_;
    current_greeting_ = greeting;
    // After a greeting of 0 the agent resends nothing.
    resend_open_ = greeting > 0;
    link_last_ = 0;
}

// Finds or creates the entry for a key. queries_ and order_ grow together, so order_[i] is the key
// of queries_[i]; the index stored here is the position that the new entry takes.
Tracker::Query& Tracker::query(const std::string& key, const json& query_id) {
    auto [it, inserted] = index_.try_emplace(key, queries_.size());
    if (inserted) {
        queries_.emplace_back();
        // The cheap scan has no JSON value; the key text is JSON and parses back.
        queries_.back().query_id = query_id.is_null() ? json::parse(key, nullptr, false) : query_id;
        order_.push_back(key);
    }
    return queries_[it->second];
}

// A slot holds 0 for an id never seen, kLost for one given up, and otherwise the tag of the link
// that last delivered it. Zero, negative and very large ids go to the map, so that one stray id
// does not blow up the dense array. With create set the result is never null. Do not keep the
// pointer across another creating call, as a resize can move the slots.
std::uint32_t* Tracker::find_slot(Process& p, std::int64_t seq, bool create) {
    if (seq >= 1 && seq < kDenseLimit) {
        auto index = static_cast<std::size_t>(seq);
        if (index >= p.arrivals.size()) {
            if (!create) return nullptr;
            // Doubling keeps steady growth cheap, and index + 1 covers a jump: from size 100, id
            // 100 grows it to 200 and id 500 to 501. New slots are zero, meaning never seen.
            p.arrivals.resize(
                std::max(index + 1, std::min<std::size_t>(p.arrivals.size() * 2, kDenseLimit)));
        }
        return &p.arrivals[index];
    }
    if (!create) {
        auto it = p.far_arrivals.find(seq);
        return it == p.far_arrivals.end() ? nullptr : &it->second;
    }
    return &p.far_arrivals[seq];
}

// The const_cast changes nothing, because without create find_slot only looks up. A missing slot
// reads as 0, the same as never seen.
std::uint32_t Tracker::slot_of(const Process& p, std::int64_t seq) {
    std::uint32_t* slot = find_slot(const_cast<Process&>(p), seq, false);
    return slot ? *slot : 0;
}

// Compares the state before and after the change, so open_ needs no recount and a query is
// reported complete only on the step from false to true. Setting complete again reports nothing.
template <typename Change>
void Tracker::update(std::size_t index, Change change) {
    const bool was_open = is_open(queries_[index]);
    const bool was_complete = queries_[index].complete;
    change(queries_[index]);
    const bool now_open = is_open(queries_[index]);
    if (was_open != now_open) open_ += now_open ? 1 : -1;
    if (!was_complete && queries_[index].complete) {
        completed_.push_back(order_[index]);
        on_complete(index);
    }
}

void Tracker::on_complete(std::size_t index) {
    Query& q = queries_[index];
    // Its replies are numbered above what the server had received when it sent the
    // request, and below its final reply: an id lost in between may have been one.
    if (q.finals > 0 && q.process < processes_.size()) {
        // Sequence ids compare only within one process, so the search uses the one that sent the
        // query's first reply, which need not be the newest.
        const Process& p = processes_[q.process];
        // With a mark of 10 and a final reply 15, ids 11 to 14 are looked at, and one marked kLost
        // among them is enough.
        const std::int64_t from = std::max<std::int64_t>(q.sent_mark + 1, 1);
        if (q.final_sequence - from < kDenseLimit)
            for (std::int64_t seq = from; seq < q.final_sequence && !q.ended_with_loss; ++seq)
                if (slot_of(p, seq) == kLost) q.ended_with_loss = true;
    }
    if (q.ended_with_loss) ++ended_with_loss_;
    if (q.abandoned) ++abandoned_;
    // One sent again already waits for its repetition.
    if ((q.abandoned || q.ended_with_loss) && q.retried_as.empty())
        ended_.push_back({order_[index], q.abandoned, q.ended_with_loss});
}

// Only the first send fixes the link and the mark; sending the same key again leaves them alone.
// single_reply, once set, stays set.
void Tracker::on_request_sent(const std::string& key, const json& query_id, bool single_reply) {
    ++requests_sent_;
    query(key, query_id);
    const Process& p = processes_.back();
    // Before the first reply of a process its max is not set, so contiguous, which may hold the
    // claimed start, serves alone. With contiguous 5 and max 9 the mark is 9.
    const std::int64_t mark = p.replies == 0 ? p.contiguous : std::max(p.max, p.contiguous);
    update(index_.at(key), [&](Query& q) {
        if (!q.sent) {
            q.sent_link = greeted_connections_;
            q.sent_mark = mark;
        }
        q.sent = true;
        q.single_reply = q.single_reply || single_reply;
    });
}

// Marks the unseen ids from..to, both included, as lost in the newest process and returns how many
// were newly marked. With 6 already received, 5..8 gives 3. A marked id no longer holds up
// advance_contiguous.
std::uint64_t Tracker::give_up(std::int64_t from, std::int64_t to) {
    // A range this wide is no agent's numbering; leave it open rather than walk it.
    if (to < from || to - from >= kDenseLimit) return 0;
    Process& p = processes_.back();
    std::uint64_t count = 0;
    for (std::int64_t seq = from; seq <= to; ++seq) {
        std::uint32_t& slot = *find_slot(p, seq, true);
        if (slot == 0) {
            slot = kLost;
            ++count;
        }
    }
    lost_ += count;
    return count;
}

// Moves contiguous over ids that arrived or were given up, then completes the queries whose final
// reply it has reached. With contiguous 4 and 6 and 7 present, the arrival of 5 moves it to 7 and
// completes a query whose final reply is 6.
void Tracker::advance_contiguous() {
    Process& p = processes_.back();
    while (slot_of(p, p.contiguous + 1) != 0) ++p.contiguous;
    while (!awaiting_.empty() && awaiting_.begin()->first <= p.contiguous) {
        // Copied out first, since erase invalidates the entry.
        const std::size_t index = awaiting_.begin()->second;
        awaiting_.erase(awaiting_.begin());
        update(index, [](Query& q) { q.complete = true; });
    }
}

void Tracker::start_new_process() {
    // The ended process sends nothing more: what it did not deliver is lost, and a
    // request waiting for ids below its final reply is as complete as it will get.
    Process& ended = processes_.back();
    // max itself arrived, so the walk stops before it. Ids given up earlier have a non-zero slot
    // and are not counted twice: after 1, 2 and 5 with nothing given up, this adds 2.
    if (ended.max > ended.contiguous && ended.max - ended.contiguous < kDenseLimit)
        for (std::int64_t seq = ended.contiguous + 1; seq < ended.max; ++seq)
            if (slot_of(ended, seq) == 0) ++lost_;
    for (auto& [seq, index] : awaiting_) update(index, [](Query& q) { q.complete = true; });
    // These ids belong to the old numbering and must not be compared with the contiguous count of
    // the new process.
    awaiting_.clear();
    // Requests sent on earlier links went to the ended process (or, when the new one
    // served a link without replying, are in doubt): their final reply is not waited for.
    // A reply that still comes for one of them reopens it.
    for (std::size_t i = 0; i < queries_.size(); ++i)
        if (is_open(queries_[i]) && queries_[i].sent_link < greeted_connections_)
            update(i, [](Query& q) { q.orphaned = true; });
    // Comes last because growing the list can invalidate the reference ended; from here on back()
    // is the new process.
    processes_.emplace_back();
}

// Follows the resend after a non-zero greeting, which runs from the newest id down to just above
// the greeting. With greeting 10, replies 15, 14, 13 and then 16 show that the resend stopped
// early, and 11 and 12 are given up. Had it reached 11, the phase would have closed with no loss.
void Tracker::resend_phase(std::int64_t seq, Outcome& outcome) {
    const std::int64_t bottom = current_greeting_ + 1;
    if (link_last_ == 0 || seq == link_last_ - 1) {
        // The first reply of the link, or the resend going on newest first.
        if (seq == bottom) resend_open_ = false;
    } else if (seq > link_last_) {
        // Rising ids: these are new replies, and the resend is over. When it never
        // reached the bottom, the agent no longer had those replies.
        resend_open_ = false;
        outcome.lost_count = give_up(bottom, link_last_ - 1);
        outcome.lost_from = bottom;
        outcome.lost_to = link_last_ - 1;
    } else {
        // A repeated id or a step down by more than one ends up here. Nothing is given up, so ids
        // still missing remain holes.
        resend_open_ = false;  // not the agent's order; stop guessing
    }
}

// First settles what the id says about the link, which may start a new process or give ids up, and
// only then stamps the id's slot, updates the query and advances contiguous. The first part has to
// precede the slot reference, since it can switch processes or resize the slots.
Tracker::Outcome Tracker::on_reply(const ReplyFields& reply) {
    Outcome outcome;
    ++replies_;
    const std::int64_t seq = reply.sequence_id;
    if (replies_ == 1) {
        min_received_ = max_received_ = seq;
    } else {
        min_received_ = std::min(min_received_, seq);
        max_received_ = std::max(max_received_, seq);
    }

    // The agent resends only ids above the greeting, and a process's new replies
    // are numbered above everything it resent: an id at or below the greeting is
    // the numbering of a new agent process.
    if (rules_.detect_restarts && seq >= 1 && seq <= current_greeting_) {
        // With a greeting of 50, id 3 starts a new process, and ids 1 and 2 are given up.
        start_new_process();
        outcome.restart = true;
        // Without this reset the next id, 4, would again lie at or below the greeting and count as
        // another restart.
        current_greeting_ = 0;
        resend_open_ = false;
        // Its replies below this one went out on links the server never read.
        outcome.lost_count = give_up(1, seq - 1);
        outcome.lost_from = 1;
        outcome.lost_to = seq - 1;
    } else if (resend_open_) {
        resend_phase(seq, outcome);
    } else if (greeted_connections_ > 0 && current_greeting_ == 0 && link_last_ == 0 &&
               seq > processes_.back().contiguous + 1) {
        // Greeted with 0, the agent resends nothing: the ids below its first reply
        // will not come. For a server that holds nothing yet they are no loss, only
        // where the agent's numbering stood when the server first heard of it.
        Process& p = processes_.back();
        if (p.replies == 0) {
            // A first reply numbered 40 sets contiguous to 39, so no hole is seen below it.
            p.contiguous = seq - 1;
        } else {
            // With contiguous 7 and a first reply 12 on this link, ids 8 to 11 are given up.
            outcome.lost_count = give_up(p.contiguous + 1, seq - 1);
            outcome.lost_from = p.contiguous + 1;
            outcome.lost_to = seq - 1;
        }
    }
    // Set only after the phase checks, which compare with the previous reply of the link.
    link_last_ = seq;

    // A link tag per sequence id tells a legitimate resend (the greeting said the
    // server lacked it, or named an id below it) from a duplicate (the server held
    // it, or the same link delivered it twice).
    Process& p = processes_.back();
    // At least 1, because a reply before any greeting would otherwise stamp 0, the value for never
    // seen.
    const std::uint32_t tag = std::max<std::uint32_t>(greeted_connections_, 1);
    std::uint32_t& slot = *find_slot(p, seq, true);
    if (slot == kLost) {
        --lost_;  // given up too early after all
    } else if (slot != 0) {
        // On link 3 after greeting 10, id 12 last tagged 2 is a resend, and tagged 3 a duplicate.
        // For positive ids the greeting test matters only with detect_restarts off, as otherwise
        // such an id began a new process above.
        outcome.arrival =
            (seq <= current_greeting_ || slot == tag) ? Arrival::duplicate : Arrival::resent;
    }
    slot = tag;
    if (p.replies++ == 0) {
        p.min = p.max = seq;
    } else {
        p.min = std::min(p.min, seq);
        p.max = std::max(p.max, seq);
    }
    if (outcome.arrival == Arrival::duplicate) {
        ++duplicates_;
    } else if (outcome.arrival == Arrival::resent) {
        ++resent_;
    }
    if (reply.error) ++error_replies_;
    query(reply.key, reply.query_id);
    const std::size_t index = index_.at(reply.key);
    // The reply to an UPDATE is its request's only one, and not marked final.
    const bool closes = reply.final || reply.error || queries_[index].single_reply;
    // A final reply that arrives again is left out, so the total counts closing replies once per
    // arrival that is neither resent nor duplicate.
    if (closes && outcome.arrival == Arrival::fresh) ++final_replies_;

    update(index, [&](Query& q) {
        q.orphaned = false;
        // The first reply ties the query to its process; later replies only widen the range.
        if (q.count == 0) {
            q.process = processes_.size() - 1;
            q.min = q.max = seq;
        } else {
            q.min = std::min(q.min, seq);
            q.max = std::max(q.max, seq);
        }
        ++q.count;
        if (reply.error) ++q.errors;
        if (outcome.arrival == Arrival::duplicate) ++q.duplicates;
        if (!closes) return;
        // Only the first closing reply sets the final id and the abandoned flag; later ones are
        // just counted. Unless final_ends_request is set, the query waits until contiguous reaches
        // that id: a final 20 with 18 missing completes once 18 arrives or is given up.
        if (q.finals++ == 0) {
            q.final_sequence = seq;
            q.abandoned = reply.error && reply.error_code == kRequestAbandoned;
            if (rules_.final_ends_request)
                q.complete = true;
            else
                awaiting_.emplace(seq, index);
        }
    });
    // Runs after the update, so a final reply that leaves no hole below it completes its query
    // within the same call.
    advance_contiguous();
    return outcome;
}

// An unknown key is not settled. The recursion follows retried_as to the last repetition, so the
// chain must not lead back to an earlier key.
bool Tracker::is_settled(const std::string& key) const {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    const Query& q = queries_[it->second];
    // A request sent again is settled when its last repetition is.
    if (!q.retried_as.empty()) return is_settled(q.retried_as);
    return q.complete || q.orphaned;
}

// Hands the entries over and empties the list, so each ended request is reported once.
std::vector<Tracker::Ended> Tracker::take_ended() {
    std::vector<Ended> out;
    out.swap(ended_);
    return out;
}

// Leaves out open queries that have their final reply and only wait for lower ids. The keys come
// in the order in which they were first seen.
std::vector<std::string> Tracker::open_without_final() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < queries_.size(); ++i)
        if (is_open(queries_[i]) && queries_[i].finals == 0) out.push_back(order_[i]);
    return out;
}

// sent_link is the count of greeted links at the first send, so a request sent on link 2 is listed
// for link 3 but not for link 2.
std::vector<std::pair<std::string, std::uint32_t>> Tracker::without_reply_before(
    std::uint32_t link) const {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (std::size_t i = 0; i < queries_.size(); ++i)
        if (is_open(queries_[i]) && queries_[i].count == 0 && queries_[i].sent_link < link)
            out.emplace_back(order_[i], queries_[i].sent_link);
    return out;
}

void Tracker::on_retry(const std::string& key, const std::string& retry_key,
                       const nlohmann::json& retry_query_id) {
    ++retries_;
    // Both entries must exist before index_.at looks them up. The null id makes query() parse it
    // from the key if the original is new here.
    query(key, nullptr);
    query(retry_key, retry_query_id);
    // Once this link is set, on_complete no longer lists the original among the ended requests.
    update(index_.at(key), [&](Query& q) { q.retried_as = retry_key; });
    update(index_.at(retry_key), [&](Query& q) { q.retry_of = key; });
}

// Looks at the newest process only. Ids given up count as filled, because contiguous moves past
// them.
bool Tracker::no_holes() const {
    const Process& p = processes_.back();
    return p.replies == 0 || p.contiguous >= p.max;
}

std::vector<std::string> Tracker::take_completed() {
    std::vector<std::string> out;
    out.swap(completed_);
    return out;
}

// Rebuilds the received ids from the slots, then writes one text line per query, a totals line and
// the same data as a single JSON line.
void Tracker::print_report(std::FILE* out, std::uint64_t seed) const {
    // Per agent process: every distinct sequence id received, ascending; the holes
    // between them are the gaps.
    struct Received {
        std::vector<std::int64_t> ids;
        std::vector<std::pair<std::int64_t, std::int64_t>> holes;
    };
    std::vector<Received> received(processes_.size());
    std::uint64_t total_gaps = 0;
    std::uint64_t distinct_total = 0;
    for (std::size_t i = 0; i < processes_.size(); ++i) {
        const Process& p = processes_[i];
        Received& r = received[i];
        // Walking the dense slots yields ascending ids. Far ids can lie below as well as above
        // them, which is why the list is sorted again when there are some.
        for (std::size_t s = 0; s < p.arrivals.size(); ++s)
            if (p.arrivals[s] != 0 && p.arrivals[s] != kLost)
                r.ids.push_back(static_cast<std::int64_t>(s));
        if (!p.far_arrivals.empty()) {
            for (const auto& [seq, tag] : p.far_arrivals)
                if (tag != kLost) r.ids.push_back(seq);
            std::sort(r.ids.begin(), r.ids.end());
        }
        for (std::size_t k = 1; k < r.ids.size(); ++k)
            if (r.ids[k] > r.ids[k - 1] + 1) r.holes.emplace_back(r.ids[k - 1] + 1, r.ids[k] - 1);
        // Ids 1, 2 and 5 give 5 - 1 + 1 - 3 = 2. The unsigned arithmetic keeps a span from
        // negative to very large ids from overflowing. Ids given up are not in the list, so they
        // count as gaps too.
        if (!r.ids.empty())
            total_gaps += static_cast<std::uint64_t>(r.ids.back()) -
                          static_cast<std::uint64_t>(r.ids.front()) + 1 - r.ids.size();
        distinct_total += r.ids.size();
    }

    auto span = [](std::int64_t lo, std::int64_t hi) {
        return static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo) + 1;
    };
    // Binary searches count the ids from lo to hi, both included; this relies on the ascending
    // order.
    auto distinct_in = [](const Received& r, std::int64_t lo, std::int64_t hi) {
        return static_cast<std::uint64_t>(std::upper_bound(r.ids.begin(), r.ids.end(), hi) -
                                          std::lower_bound(r.ids.begin(), r.ids.end(), lo));
    };

    json queries = json::array();
    std::uint64_t orphaned = 0;
    for (const std::string& key : order_) {
        const Query& q = queries_[index_.at(key)];
        const Received& r = received[q.process];
        // Ids received for other queries are no gaps: a query with replies 3 and 7, while 4 and 5
        // went to others, spans 5 ids of which 4 arrived, so its gap is 1.
        std::uint64_t gaps = q.count == 0 ? 0 : span(q.min, q.max) - distinct_in(r, q.min, q.max);
        json missing = json::array();
        if (gaps > 0) {
            // Starts at the first hole that ends at or after q.min. The list stops at 20 ids,
            // while gaps holds the full count.
            auto it = std::lower_bound(r.holes.begin(), r.holes.end(), q.min,
                                       [](const auto& h, std::int64_t v) { return h.second < v; });
            for (; it != r.holes.end() && it->first <= q.max && missing.size() < 20; ++it)
                for (std::int64_t s = std::max(it->first, q.min);
                     s <= std::min(it->second, q.max) && missing.size() < 20; ++s)
                    missing.push_back(s);
        }
        // Counted at report time, since a late reply can clear the flag again.
        if (q.orphaned) ++orphaned;
        const bool final = q.finals > 0;
        std::string range = q.count == 0
                                ? "min=- max=-"
                                : "min=" + std::to_string(q.min) + " max=" + std::to_string(q.max);
        std::string extra;
        if (q.orphaned) extra += " orphaned=yes";
        if (q.abandoned) extra += " abandoned=yes";
        if (q.ended_with_loss) extra += " ended_with_loss=yes";
        if (!q.retried_as.empty()) extra += " retried_as=" + q.retried_as;
        std::fprintf(out,
                     "report query %s sent=%s count=%llu %s duplicates=%llu gaps=%llu final=%s "
                     "errors=%llu complete=%s%s\n",
                     key.c_str(), q.sent ? "yes" : "no", (unsigned long long)q.count, range.c_str(),
                     (unsigned long long)q.duplicates, (unsigned long long)gaps,
                     final ? "yes" : "no", (unsigned long long)q.errors, q.complete ? "yes" : "no",
                     extra.c_str());
        // Retry keys are parsed back, so they appear with their JSON type instead of as quoted key
        // text. Without replies min and max are null, and process is numbered from 1.
        json entry = {{"query_id", q.query_id},
                      {"sent", q.sent},
                      {"count", q.count},
                      {"min", q.count == 0 ? json(nullptr) : json(q.min)},
                      {"max", q.count == 0 ? json(nullptr) : json(q.max)},
                      {"duplicates", q.duplicates},
                      {"gaps", gaps},
                      {"missing", missing},
                      {"final", final},
                      {"final_replies", q.finals},
                      {"errors", q.errors},
                      {"complete", q.complete},
                      {"orphaned", q.orphaned},
                      {"abandoned", q.abandoned},
                      {"ended_with_loss", q.ended_with_loss},
                      {"retry_of", q.retry_of.empty() ? json(nullptr) : json::parse(q.retry_of)},
                      {"retried_as",
                       q.retried_as.empty() ? json(nullptr) : json::parse(q.retried_as)},
                      {"process", q.process + 1}};
        queries.push_back(std::move(entry));
    }

    // The constructor adds the first process, so the subtraction cannot wrap.
    const std::uint64_t restarts = processes_.size() - 1;
    json totals = {{"replies", replies_},
                   {"duplicates", duplicates_},
                   {"gaps", total_gaps},
                   {"final_replies", final_replies_},
                   {"connections", connections_},
                   {"bytes", bytes_received_},
                   {"bytes_sent", bytes_sent_},
                   {"resent", resent_},
                   {"errors", error_replies_},
                   {"malformed", malformed_},
                   {"probes", probes_},
                   {"drops", drops_},
                   {"requests_sent", requests_sent_},
                   {"min_sequence", distinct_total == 0 ? json(nullptr) : json(min_received_)},
                   {"max_sequence", distinct_total == 0 ? json(nullptr) : json(max_received_)},
                   {"restarts", restarts},
                   {"lost", lost_},
                   {"orphaned", orphaned},
                   {"abandoned", abandoned_},
                   {"ended_with_loss", ended_with_loss_},
                   {"retried", retries_},
                   {"seed", seed}};
    // The casts match %llu on platforms where std::uint64_t is unsigned long.
    std::fprintf(out,
                 "report totals replies=%llu duplicates=%llu gaps=%llu final_replies=%llu "
                 "connections=%llu bytes=%llu bytes_sent=%llu resent=%llu errors=%llu "
                 "malformed=%llu probes=%llu drops=%llu requests_sent=%llu restarts=%llu "
                 "lost=%llu orphaned=%llu abandoned=%llu ended_with_loss=%llu retried=%llu\n",
                 (unsigned long long)replies_, (unsigned long long)duplicates_,
                 (unsigned long long)total_gaps, (unsigned long long)final_replies_,
                 (unsigned long long)connections_, (unsigned long long)bytes_received_,
                 (unsigned long long)bytes_sent_, (unsigned long long)resent_,
                 (unsigned long long)error_replies_, (unsigned long long)malformed_,
                 (unsigned long long)probes_, (unsigned long long)drops_,
                 (unsigned long long)requests_sent_, (unsigned long long)restarts,
                 (unsigned long long)lost_, (unsigned long long)orphaned,
                 (unsigned long long)abandoned_, (unsigned long long)ended_with_loss_,
                 (unsigned long long)retries_);
    json report = {{"totals", std::move(totals)}, {"queries", std::move(queries)}};
    std::string text = "report-json " + dump(report) + "\n";
    // Written with fputs because the JSON may contain percent signs, which must not be read as a
    // format.
    std::fputs(text.c_str(), out);
    std::fflush(out);
}

}  // namespace courier::devserver
