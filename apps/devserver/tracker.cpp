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
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool consume(std::string_view& s, std::string_view prefix) {
    if (s.substr(0, prefix.size()) != prefix) return false;
    s.remove_prefix(prefix.size());
    return true;
}

bool consume_integer(std::string_view& s, std::int64_t& value) {
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || ptr == s.data()) return false;
    s.remove_prefix(static_cast<std::size_t>(ptr - s.data()));
    return true;
}

}  // namespace

std::string query_key(const json& query_id) { return dump(query_id); }

std::optional<ReplyFields> parse_reply(std::string_view line) {
    json doc = json::parse(line, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto qid = doc.find("query_id");
    if (qid == doc.end() || !(qid->is_string() || qid->is_number_integer())) return std::nullopt;
    auto seq = doc.find("sequence_id");
    if (seq == doc.end() || !seq->is_number_integer()) return std::nullopt;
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
    if (auto err = doc.find("error"); err != doc.end() && !err->is_null()) r.error = true;
    return r;
}

std::optional<ReplyFields> scan_reply(std::string_view s) {
    ReplyFields r;
    if (!consume(s, R"({"query_id": )")) return std::nullopt;
    if (!s.empty() && s.front() == '"') {
        auto end = s.find_first_of("\"\\", 1);
        if (end == std::string_view::npos || s[end] != '"') return std::nullopt;
        r.key.assign(s.substr(0, end + 1));
        s.remove_prefix(end + 1);
    } else {
        std::int64_t id = 0;
        std::string_view before = s;
        if (!consume_integer(s, id)) return std::nullopt;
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
    } else if (!consume(s, R"(, "payload": )") && s != "}") {
        return std::nullopt;
    }
    if (s.empty() || (s.back() != '}')) return std::nullopt;
    return r;
}

void Tracker::on_greeting(std::int64_t greeting) {
    ++greeted_connections_;
    current_greeting_ = greeting;
}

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

std::uint32_t& Tracker::arrival_slot(std::int64_t seq) {
    if (seq >= 1 && seq < kDenseLimit) {
        auto index = static_cast<std::size_t>(seq);
        if (index >= arrivals_.size())
            arrivals_.resize(
                std::max(index + 1, std::min<std::size_t>(arrivals_.size() * 2, kDenseLimit)));
        return arrivals_[index];
    }
    return far_arrivals_[seq];
}

void Tracker::on_request_sent(const std::string& key, const json& query_id) {
    ++requests_sent_;
    Query& q = query(key, query_id);
    if (!q.sent) {
        q.sent = true;
        if (q.finals == 0) ++sent_without_final_;
    }
}

Tracker::Arrival Tracker::on_reply(const ReplyFields& reply) {
    ++replies_;
    const std::int64_t seq = reply.sequence_id;
    if (replies_ == 1) {
        min_received_ = max_received_ = seq;
    } else {
        min_received_ = std::min(min_received_, seq);
        max_received_ = std::max(max_received_, seq);
    }

    // A connection tag per sequence id tells a legitimate resend (the greeting
    // said the server lacked it) from a duplicate (the server held it, or the
    // same connection delivered it twice).
    const std::uint32_t tag = std::max<std::uint32_t>(greeted_connections_, 1);
    std::uint32_t& slot = arrival_slot(seq);
    Arrival arrival = Arrival::fresh;
    if (slot != 0)
        arrival = (seq <= current_greeting_ || slot == tag) ? Arrival::duplicate : Arrival::resent;
    slot = tag;
    if (contiguous_ < first_greeting_) contiguous_ = first_greeting_;
    while (arrival_slot(contiguous_ + 1) != 0) ++contiguous_;

    Query& q = query(reply.key, reply.query_id);
    if (q.count == 0) {
        q.min = q.max = seq;
    } else {
        q.min = std::min(q.min, seq);
        q.max = std::max(q.max, seq);
    }
    ++q.count;
    if (reply.error) {
        ++q.errors;
        ++error_replies_;
    }
    if (arrival == Arrival::duplicate) {
        ++q.duplicates;
        ++duplicates_;
    } else if (arrival == Arrival::resent) {
        ++resent_;
    }
    if (reply.final || reply.error) {
        if (q.finals == 0 && q.sent) --sent_without_final_;
        ++q.finals;
        if (arrival == Arrival::fresh) ++final_replies_;
    }
    return arrival;
}

bool Tracker::has_final(const std::string& key) const {
    auto it = index_.find(key);
    return it != index_.end() && queries_[it->second].finals > 0;
}

void Tracker::print_report(std::FILE* out, std::uint64_t seed) const {
    // Every distinct sequence id received, ascending; the holes between them
    // are the gaps.
    std::vector<std::int64_t> received;
    for (std::size_t i = 0; i < arrivals_.size(); ++i)
        if (arrivals_[i] != 0) received.push_back(static_cast<std::int64_t>(i));
    if (!far_arrivals_.empty()) {
        for (const auto& [seq, tag] : far_arrivals_) received.push_back(seq);
        std::sort(received.begin(), received.end());
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> holes;
    for (std::size_t i = 1; i < received.size(); ++i)
        if (received[i] > received[i - 1] + 1)
            holes.emplace_back(received[i - 1] + 1, received[i] - 1);

    auto span = [](std::int64_t lo, std::int64_t hi) {
        return static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo) + 1;
    };
    auto distinct_in = [&](std::int64_t lo, std::int64_t hi) {
        return static_cast<std::uint64_t>(std::upper_bound(received.begin(), received.end(), hi) -
                                          std::lower_bound(received.begin(), received.end(), lo));
    };

    const std::uint64_t total_gaps =
        received.empty() ? 0 : span(min_received_, max_received_) - received.size();

    json queries = json::array();
    for (const std::string& key : order_) {
        const Query& q = queries_[index_.at(key)];
        std::uint64_t gaps = q.count == 0 ? 0 : span(q.min, q.max) - distinct_in(q.min, q.max);
        json missing = json::array();
        if (gaps > 0) {
            auto it = std::lower_bound(holes.begin(), holes.end(), q.min,
                                       [](const auto& h, std::int64_t v) { return h.second < v; });
            for (; it != holes.end() && it->first <= q.max && missing.size() < 20; ++it)
                for (std::int64_t s = std::max(it->first, q.min);
                     s <= std::min(it->second, q.max) && missing.size() < 20; ++s)
                    missing.push_back(s);
        }
        const bool final = q.finals > 0;
        std::string range = q.count == 0
                                ? "min=- max=-"
                                : "min=" + std::to_string(q.min) + " max=" + std::to_string(q.max);
        std::fprintf(out,
                     "report query %s sent=%s count=%llu %s duplicates=%llu gaps=%llu final=%s "
                     "errors=%llu\n",
                     key.c_str(), q.sent ? "yes" : "no", (unsigned long long)q.count, range.c_str(),
                     (unsigned long long)q.duplicates, (unsigned long long)gaps,
                     final ? "yes" : "no", (unsigned long long)q.errors);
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
                      {"errors", q.errors}};
        queries.push_back(std::move(entry));
    }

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
                   {"min_sequence", received.empty() ? json(nullptr) : json(min_received_)},
                   {"max_sequence", received.empty() ? json(nullptr) : json(max_received_)},
                   {"seed", seed}};
    std::fprintf(out,
                 "report totals replies=%llu duplicates=%llu gaps=%llu final_replies=%llu "
                 "connections=%llu bytes=%llu bytes_sent=%llu resent=%llu errors=%llu "
                 "malformed=%llu probes=%llu drops=%llu requests_sent=%llu\n",
                 (unsigned long long)replies_, (unsigned long long)duplicates_,
                 (unsigned long long)total_gaps, (unsigned long long)final_replies_,
                 (unsigned long long)connections_, (unsigned long long)bytes_received_,
                 (unsigned long long)bytes_sent_, (unsigned long long)resent_,
                 (unsigned long long)error_replies_, (unsigned long long)malformed_,
                 (unsigned long long)probes_, (unsigned long long)drops_,
                 (unsigned long long)requests_sent_);
    json report = {{"totals", std::move(totals)}, {"queries", std::move(queries)}};
    std::string text = "report-json " + dump(report) + "\n";
    std::fputs(text.c_str(), out);
    std::fflush(out);
}

}  // namespace courier::devserver
