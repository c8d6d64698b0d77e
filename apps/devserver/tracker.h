// Bookkeeping of what the agent sent back: sequence ids per query, duplicates,
// gaps, final replies, and the end report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace courier::devserver {

// The parts of a reply line that the bookkeeping needs.
struct ReplyFields {
    std::string key;          // the query id as compact JSON text ("q-1" quoted, 17 bare)
    nlohmann::json query_id;  // only filled by the full parse
    std::int64_t sequence_id = 0;
    bool final = false;
    bool error = false;
};

// Full parse of a reply line; nullopt when it is not a reply envelope.
std::optional<ReplyFields> parse_reply(std::string_view line);

// Cheap scan of a reply written in the agent's fixed key order; nullopt when
// the line does not have that exact shape (the caller then falls back to
// parse_reply).
std::optional<ReplyFields> scan_reply(std::string_view line);

// Text key of a query id, shared by requests and replies.
std::string query_key(const nlohmann::json& query_id);

class Tracker {
public:
    enum class Arrival { fresh, resent, duplicate };

    explicit Tracker(std::int64_t first_greeting) : first_greeting_(first_greeting) {}

    // The sequence id the server holds: the highest received, or the claimed first
    // value when that is larger. With contiguous greetings, the highest one up to which
    // every reply has arrived instead (resends come newest first, so a link that drops
    // during a resend leaves a hole below the highest id received).
    std::int64_t held() const {
        return std::max(first_greeting_, greet_contiguous_ ? contiguous_ : max_received_);
    }
    void set_greet_contiguous(bool on) { greet_contiguous_ = on; }

    void on_connection() { ++connections_; }
    // A connection was greeted with `greeting`; later replies belong to it.
    void on_greeting(std::int64_t greeting);
    void on_request_sent(const std::string& key, const nlohmann::json& query_id);
    Arrival on_reply(const ReplyFields& reply);
    void on_malformed() { ++malformed_; }
    void on_probe() { ++probes_; }
    void on_drop() { ++drops_; }
    void add_bytes_received(std::uint64_t n) { bytes_received_ += n; }
    void add_bytes_sent(std::uint64_t n) { bytes_sent_ += n; }

    bool has_final(const std::string& key) const;
    // True when every request marked sent has its final reply.
    bool all_sent_final() const { return sent_without_final_ == 0; }
    // True when no sequence id below the highest one received is missing.
    bool no_holes() const { return replies_ == 0 || contiguous_ >= max_received_; }
    std::uint64_t final_replies() const { return final_replies_; }
    std::uint64_t drops() const { return drops_; }

    // Prints the "report ..." lines and the "report-json" line.
    void print_report(std::FILE* out, std::uint64_t seed) const;

private:
    struct Query {
        nlohmann::json query_id;
        bool sent = false;
        std::uint64_t count = 0;
        std::int64_t min = 0;
        std::int64_t max = 0;
        std::uint64_t duplicates = 0;
        std::uint64_t finals = 0;
        std::uint64_t errors = 0;
    };

    Query& query(const std::string& key, const nlohmann::json& query_id);
    // Connection index (1-based) that last delivered `seq`, 0 when never.
    std::uint32_t& arrival_slot(std::int64_t seq);
    std::int64_t contiguous_ = 0;
    bool greet_contiguous_ = false;

    std::int64_t first_greeting_;
    std::int64_t max_received_ = 0;
    std::int64_t min_received_ = 0;
    std::uint32_t greeted_connections_ = 0;
    std::int64_t current_greeting_ = 0;

    // Dense per-sequence-id slots for the usual ids, a map for the odd huge ones.
    std::vector<std::uint32_t> arrivals_;
    std::unordered_map<std::int64_t, std::uint32_t> far_arrivals_;

    std::unordered_map<std::string, std::size_t> index_;
    std::vector<std::string> order_;
    std::vector<Query> queries_;
    std::uint64_t sent_without_final_ = 0;

    std::uint64_t replies_ = 0;
    std::uint64_t duplicates_ = 0;
    std::uint64_t resent_ = 0;
    std::uint64_t final_replies_ = 0;
    std::uint64_t error_replies_ = 0;
    std::uint64_t malformed_ = 0;
    std::uint64_t probes_ = 0;
    std::uint64_t drops_ = 0;
    std::uint64_t connections_ = 0;
    std::uint64_t requests_sent_ = 0;
    std::uint64_t bytes_received_ = 0;
    std::uint64_t bytes_sent_ = 0;
};

}  // namespace courier::devserver
