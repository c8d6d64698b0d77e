// The runner of the installation checks: fixed slots in report order, one thread per
// group of dependent checks, one deadline for the whole run.
#include "config_app/diagnose/diagnose.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "config_app/diagnose/diagnose_checks.h"

namespace courier::diagnose {

std::string_view to_string(Outcome outcome) {
    switch (outcome) {
        case Outcome::pass:
            return "PASS";
        case Outcome::warn:
            return "WARN";
        case Outcome::fail:
            return "FAIL";
        case Outcome::skip:
            return "SKIP";
    }
    // Reached only for a value outside the enum, which then reads as a failure.
    return "FAIL";
}

int Report::exit_code() const {
    for (const auto& r : results)
        if (r.outcome == Outcome::fail) return 1;
    return 0;
}

std::string Report::text() const {
    std::string out;
    // Indexed by the numeric value of Outcome: pass 0, warn 1, fail 2, skip 3. Reordering the enum
    // would put the counts under the wrong words in the summary line, and a fifth outcome needs a
    // larger array.
    int counts[4] = {0, 0, 0, 0};
    for (const auto& r : results) {
        ++counts[static_cast<int>(r.outcome)];
        out += fmt::format("{}  {}", to_string(r.outcome), r.title);
        if (r.outcome == Outcome::pass) {
            if (!r.note.empty()) out += fmt::format(": {}", r.note);
        } else {
            if (!r.problem.empty()) out += fmt::format(": {}", r.problem);
            if (!r.advice.empty()) out += fmt::format("\n      -> {}", r.advice);
        }
        out += '\n';
    }
    out += fmt::format("diagnose: {} checks: {} PASS, {} WARN, {} FAIL, {} SKIP\n", results.size(),
                       counts[0], counts[1], counts[2], counts[3]);
    return out;
}

nlohmann::ordered_json Report::json() const {
    nlohmann::ordered_json checks = nlohmann::ordered_json::array();
    // Seeded with zeros so that an outcome that did not occur still shows, in this order. The keys
    // must equal the words of to_string, which address the counters in the loop.
    nlohmann::ordered_json summary = {{"PASS", 0}, {"WARN", 0}, {"FAIL", 0}, {"SKIP", 0}};
    for (const auto& r : results) {
        nlohmann::ordered_json c;
        c["id"] = r.id;
        c["title"] = r.title;
        c["outcome"] = to_string(r.outcome);
        if (!r.note.empty()) c["note"] = r.note;
        if (!r.problem.empty()) c["problem"] = r.problem;
        if (!r.advice.empty()) c["advice"] = r.advice;
        if (!r.details.empty()) c["details"] = r.details;
        checks.push_back(std::move(c));
        summary[std::string(to_string(r.outcome))] =
            summary[std::string(to_string(r.outcome))].get<int>() + 1;
    }
    nlohmann::ordered_json doc;
    doc["checks"] = std::move(checks);
    doc["summary"] = std::move(summary);
    doc["exit_code"] = exit_code();
    return doc;
}

namespace {

// Results by slot, filled by the groups' threads; shared with threads that may
// outlive the run.
class Board {
public:
    Board(std::vector<Result> slots, std::size_t groups)
        : slots_(std::move(slots)), done_(slots_.size()), ended_(groups) {}

    void set(std::size_t index, Result result) {
        std::lock_guard lock(mutex_);
        // A thread left behind at the deadline can still deliver; its result is dropped, since the
        // report has been taken already.
        if (finished_) return;
        // The slot decides the id whatever the check put there, while a title set by the check
        // wins over the slot's.
        result.id = slots_[index].id;
        if (result.title.empty()) result.title = slots_[index].title;
        slots_[index] = std::move(result);
        done_[index] = true;
        changed_.notify_all();
    }

    void group_ended(std::size_t group) {
        std::lock_guard lock(mutex_);
        ended_[group] = true;
        ++groups_ended_;
        changed_.notify_all();
    }

    // Waits until every group ended or the deadline passed; afterwards no group
    // can change the results.
    std::vector<Result> finish(std::chrono::steady_clock::time_point deadline,
                               std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, deadline, [&] { return groups_ended_ == ended_.size(); });
        finished_ = true;
        const bool late = groups_ended_ != ended_.size();
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (done_[i]) continue;
            slots_[i].outcome = Outcome::fail;
            if (late) {
                slots_[i].problem = fmt::format("no answer within {} s", limit.count() / 1000);
                slots_[i].advice =
                    "something on the way hangs (a firewall that drops packets, a database "
                    "that does not answer); the checks before this one may tell where";
            } else {
                slots_[i].problem = "the check stopped without a result";
                slots_[i].advice = "run the diagnosis again; if it repeats, send a support bundle";
            }
        }
        return slots_;
    }

    // Waits until every group ended or `until` passed; the groups that ended.
    std::vector<bool> ended_by(std::chrono::steady_clock::time_point until) {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, until, [&] { return groups_ended_ == ended_.size(); });
        return ended_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Result> slots_;
    std::vector<bool> done_;
    std::vector<bool> ended_;
    std::size_t groups_ended_ = 0;
    bool finished_ = false;
};

}  // namespace

Report run_plan(Plan plan, std::chrono::milliseconds deadline, std::chrono::milliseconds grace) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<Result> slots;
    for (const auto& [id, title] : plan.slots) {
        Result r;
        r.id = id;
        r.title = title;
        slots.push_back(std::move(r));
    }
    auto board = std::make_shared<Board>(std::move(slots), plan.groups.size());

    std::vector<std::thread> threads;
    threads.reserve(plan.groups.size());
    for (std::size_t g = 0; g < plan.groups.size(); ++g) {
        threads.emplace_back([board, g, work = std::move(plan.groups[g])]() mutable {
            try {
                work([&](std::size_t index, Result result) {
                    board->set(index, std::move(result));
                });
            } catch (...) {
                // A check reports its own failures; anything else leaves its slots to
                // the deadline's verdict.
            }
            // Nothing of the check may outlive the notice below.
            work = nullptr;
            board->group_ended(g);
        });
    }

    Report report;
    report.results = board->finish(start + deadline, deadline);
    // A group that ended may still be in its thread's exit, where the libraries free
    // what they keep per thread (OpenSSL's among it): every such thread is joined, so
    // that nothing of a check runs once the command returns. Each step of a check has a
    // limit below the deadline, so a group late for the deadline ends soon after it;
    // only one still at work after `grace` more is left behind, and the report says so.
    const auto ended = board->ended_by(start + deadline + grace);
    for (std::size_t g = 0; g < threads.size(); ++g) {
        if (ended[g]) {
            threads[g].join();
        } else {
            threads[g].detach();
            report.abandoned_work = true;
        }
    }
    return report;
}

Report run(const Options& options) {
    const auto start = std::chrono::steady_clock::now();
    Plan plan = make_plan(options);
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return run_plan(std::move(plan), std::max(options.deadline - spent, std::chrono::milliseconds(0)),
                    options.grace);
}

}  // namespace courier::diagnose
