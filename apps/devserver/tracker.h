// Bookkeeping of what the agent sent back: sequence ids per agent process and per
// query, resends, duplicates, gaps, replies given up for lost, when a request is
// complete, and the end report.
//
// The rules a server applies (docs/protocol.md, "Greeting and resume"):
// - greet with the highest id up to which every reply is held (or known lost);
// - on a link greeted with N the agent first resends, newest first, down to N + 1;
//   a reply whose id is higher than the one before it on the link means the
//   resend is over, and when N + 1 never came the agent had nothing to resend:
//   the ids between are lost for good;
// - the agent numbers on above the greeting across its restarts, so one numbering
//   serves every agent process (the guess that a reply at or below the greeting
//   starts a new process is only an option, for agents that number from 1);
// - a request ends once its final reply and every id below it are held or lost:
//   complete, ended with loss (an id that may have been one of its replies is lost),
//   or abandoned (its final reply says the agent gave it up at a link drop).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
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
    int error_code = -1;  // when `error`: the code, -1 when it could not be read
};

// The error code of a request the agent gave up at a link drop.
inline constexpr int kRequestAbandoned = 2;

// Full parse of a reply line; nullopt when it is not a reply envelope.
std::optional<ReplyFields> parse_reply(std::string_view line);

// Cheap scan of a reply written in the agent's fixed key order; nullopt when
// the line does not have that exact shape (the caller then falls back to
// parse_reply).
std::optional<ReplyFields> scan_reply(std::string_view line);

// Text key of a query id, shared by requests and replies.
std::string query_key(const nlohmann::json& query_id);

// Which resume rules the server follows. The defaults are the sound ones; each
// switch brings back a naive server's behaviour for fault-injection runs.
struct TrackerRules {
    // Greet with the highest id up to which every reply is held; off: the
    // highest id received, which loses replies after a drop during a resend.
    bool greet_contiguous = true;
    // Take a reply at or below the link's greeting as the first of a new agent
    // process (for agents that number from 1 in every process); off (default):
    // the agent's numbering goes on across its restarts, such replies count as
    // duplicates.
    bool detect_restarts = false;
    // A request ends at its final reply; off (default): only once every id
    // below its final reply is held as well.
    bool final_ends_request = false;
};

class Tracker {
public:
    enum class Arrival { fresh, resent, duplicate };

    // What one reply taught the server, for its event lines.
    struct Outcome {
        Arrival arrival = Arrival::fresh;
        bool restart = false;        // the first reply of a new agent process
        std::int64_t lost_from = 0;  // ids given up for lost, when lost_count > 0
        std::int64_t lost_to = 0;
        std::uint64_t lost_count = 0;  // ids in the range that had not arrived
    };

    // How a request ended that did not simply complete, for the server to act on.
    struct Ended {
        std::string key;
        bool abandoned = false;        // its final reply was REQUEST_ABANDONED
        bool ended_with_loss = false;  // an id that may have been one of its replies is lost
    };

    explicit Tracker(std::int64_t first_greeting, TrackerRules rules = {});

    // The greeting for the next link.
    std::int64_t held() const;
    // The highest sequence id received (or claimed with the first greeting): the agent
    // numbers on above it after a restart, even when the greeting lies below a hole.
    std::int64_t highest() const;

    void on_connection() { ++connections_; }
    // A connection was greeted with `greeting`; later replies belong to it.
    void on_greeting(std::int64_t greeting);
    // `single_reply`: the request is answered by one reply that is not marked final
    // (a query whose statement the agent takes for an UPDATE).
    void on_request_sent(const std::string& key, const nlohmann::json& query_id,
                         bool single_reply = false);
    Outcome on_reply(const ReplyFields& reply);
    void on_malformed() { ++malformed_; }
    void on_probe() { ++probes_; }
    void on_drop() { ++drops_; }
    void add_bytes_received(std::uint64_t n) { bytes_received_ += n; }
    void add_bytes_sent(std::uint64_t n) { bytes_sent_ += n; }

    // True when the request is over: complete, or sent to an agent process that
    // has ended since.
    bool is_settled(const std::string& key) const;
    // True when every request marked sent is settled.
    bool all_sent_settled() const { return open_ == 0; }
    // True when no sequence id below the highest one received is missing.
    bool no_holes() const;
    // True while the replies of the current link may still be its resend: newest
    // first, not yet down to one above the greeting.
    bool in_resend() const { return resend_open_ && link_last_ > current_greeting_ + 1; }
    std::uint64_t final_replies() const { return final_replies_; }
    std::uint64_t drops() const { return drops_; }
    // Keys of the requests that became complete since the last call.
    std::vector<std::string> take_completed();
    // Requests that ended abandoned or with loss since the last call.
    std::vector<Ended> take_ended();
    // Requests sent whose final reply has not arrived (and that were not sent again).
    std::vector<std::string> open_without_final() const;
    // Requests without any reply, written on a link before `link`: (key, its link).
    std::vector<std::pair<std::string, std::uint32_t>> without_reply_before(std::uint32_t link) const;
    // The number of the current link (the greetings so far).
    std::uint32_t current_link() const { return greeted_connections_; }
    // The request `key` is sent again as `retry_key`: it is over, and waits for the
    // retry from now on.
    void on_retry(const std::string& key, const std::string& retry_key,
                  const nlohmann::json& retry_query_id);

    // Prints the "report ..." lines and the "report-json" line.
    void print_report(std::FILE* out, std::uint64_t seed) const;

private:
    // Slot value of an id given up for lost.
    static constexpr std::uint32_t kLost = 0xFFFFFFFFu;

    // The numbering of one agent process.
    struct Process {
        std::vector<std::uint32_t> arrivals;  // dense slots: link tag, 0 never, kLost
        std::unordered_map<std::int64_t, std::uint32_t> far_arrivals;
        std::int64_t contiguous = 0;  // every id up to it held or lost
        std::int64_t min = 0;
        std::int64_t max = 0;
        std::uint64_t replies = 0;
    };

    struct Query {
        nlohmann::json query_id;
        bool sent = false;
        bool single_reply = false;
        std::uint32_t sent_link = 0;
        std::size_t process = 0;
        std::uint64_t count = 0;
        std::int64_t min = 0;
        std::int64_t max = 0;
        std::uint64_t duplicates = 0;
        std::uint64_t finals = 0;
        std::uint64_t errors = 0;
        std::int64_t final_sequence = 0;
        // The highest id received from its process when it was sent: its replies are
        // numbered above it.
        std::int64_t sent_mark = 0;
        bool complete = false;
        bool orphaned = false;
        bool abandoned = false;
        bool ended_with_loss = false;
        std::string retried_as;  // the key it was sent again under, if any
        std::string retry_of;    // the key of the request this one repeats
    };

    Query& query(const std::string& key, const nlohmann::json& query_id);
    static std::uint32_t* find_slot(Process& p, std::int64_t seq, bool create);
    static std::uint32_t slot_of(const Process& p, std::int64_t seq);
    bool is_open(const Query& q) const {
        return q.sent && !q.complete && !q.orphaned && q.retried_as.empty();
    }
    void on_complete(std::size_t index);
    template <typename Change>
    void update(std::size_t index, Change change);
    void advance_contiguous();
    void start_new_process();
    std::uint64_t give_up(std::int64_t from, std::int64_t to);
    void resend_phase(std::int64_t seq, Outcome& outcome);

    TrackerRules rules_;
    std::int64_t first_greeting_;
    std::vector<Process> processes_;

    // The current link.
    std::uint32_t greeted_connections_ = 0;
    std::int64_t current_greeting_ = 0;
    bool resend_open_ = false;    // the start of the link may still be a resend
    std::int64_t link_last_ = 0;  // last id received on this link

    std::unordered_map<std::string, std::size_t> index_;
    std::vector<std::string> order_;
    std::vector<Query> queries_;
    std::int64_t open_ = 0;
    // Complete once the contiguous mark of the current process reaches the key.
    std::multimap<std::int64_t, std::size_t> awaiting_;
    std::vector<std::string> completed_;
    std::vector<Ended> ended_;

    std::int64_t min_received_ = 0;
    std::int64_t max_received_ = 0;
    std::uint64_t replies_ = 0;
    std::uint64_t duplicates_ = 0;
    std::uint64_t resent_ = 0;
    std::uint64_t lost_ = 0;
    std::uint64_t final_replies_ = 0;
    std::uint64_t error_replies_ = 0;
    std::uint64_t abandoned_ = 0;
    std::uint64_t ended_with_loss_ = 0;
    std::uint64_t retries_ = 0;
    std::uint64_t malformed_ = 0;
    std::uint64_t probes_ = 0;
    std::uint64_t drops_ = 0;
    std::uint64_t connections_ = 0;
    std::uint64_t requests_sent_ = 0;
    std::uint64_t bytes_received_ = 0;
    std::uint64_t bytes_sent_ = 0;
};

}  // namespace courier::devserver
