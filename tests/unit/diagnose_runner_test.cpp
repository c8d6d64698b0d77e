// The runner of the installation checks: results by the deadline, and no check's thread
// still running (or still ending) once the run has returned.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "config_app/diagnose/diagnose_checks.h"

namespace courier::diagnose {
namespace {

using namespace std::chrono_literals;

// Stands for what a library keeps per thread and frees only as the thread ends, after
// the check itself has returned (OpenSSL's error state, for one).
struct ThreadState {
    std::atomic<int>* freed = nullptr;
    ~ThreadState() {
        if (!freed) return;
        std::this_thread::sleep_for(300ms);
        freed->fetch_add(1);
    }
};
thread_local ThreadState thread_state;

// A gate a hanging check waits on; the test opens it at its end.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> left{false};
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

Result passed() {
    Result r;
    r.outcome = Outcome::pass;
    return r;
}

Plan plan_of(std::size_t slots) {
    Plan plan;
    for (std::size_t i = 0; i < slots; ++i)
        plan.slots.emplace_back("check." + std::to_string(i), "check " + std::to_string(i));
    return plan;
}

TEST(DiagnoseRunner, ThreadsHaveEndedWhenTheRunReturns) {
    std::atomic<int> freed{0};
    Plan plan = plan_of(3);
    for (std::size_t i = 0; i < 3; ++i) {
        plan.groups.push_back([&freed, i](const Sink& sink) {
            thread_state.freed = &freed;
            sink(i, passed());
        });
    }
    const auto report = run_plan(std::move(plan), 10s, 3s);
    // Read at once: a thread still in its exit would free its state only later.
    EXPECT_EQ(freed.load(), 3);
    EXPECT_FALSE(report.abandoned_work);
    ASSERT_EQ(report.results.size(), 3u);
    for (const auto& r : report.results) EXPECT_EQ(r.outcome, Outcome::pass) << r.id;
    EXPECT_EQ(report.results[1].id, "check.1");
}

// A group past the deadline: its slot fails by the deadline's verdict. One that ends
// within the grace is still waited for and joined; one that does not is left behind
// and the report says so.
TEST(DiagnoseRunner, LateGroupIsJoinedWithinTheGraceAndLeftBehindAfterIt) {
    struct Case {
        const char* name;
        std::chrono::milliseconds hang;  // how long the late group works; 0: until released
        bool abandoned;
    };
    for (const Case& c : {Case{"ends within the grace", 600ms, false},
                          Case{"still at work after the grace", 0ms, true}}) {
        SCOPED_TRACE(c.name);
        std::atomic<int> freed{0};
        auto gate = std::make_shared<Gate>();
        Plan plan = plan_of(2);
        plan.groups.push_back([](const Sink& sink) { sink(0, passed()); });
        plan.groups.push_back([&freed, gate, hang = c.hang](const Sink& sink) {
            if (hang.count() != 0) {
                thread_state.freed = &freed;
                std::this_thread::sleep_for(hang);
            } else {
                gate->wait();
                gate->left = true;
            }
            sink(1, passed());  // too late to count
        });
        const auto start = std::chrono::steady_clock::now();
        const auto report = run_plan(std::move(plan), 300ms, 3s);
        const auto took = std::chrono::steady_clock::now() - start;

        EXPECT_EQ(report.abandoned_work, c.abandoned);
        ASSERT_EQ(report.results.size(), 2u);
        EXPECT_EQ(report.results[0].outcome, Outcome::pass);
        EXPECT_EQ(report.results[1].outcome, Outcome::fail);
        EXPECT_EQ(report.results[1].problem, "no answer within 0 s");
        if (c.abandoned) {
            EXPECT_GE(took, 3300ms);
            EXPECT_LT(took, 15s);
            gate->release();
            while (!gate->left) std::this_thread::sleep_for(10ms);
        } else {
            EXPECT_EQ(freed.load(), 1);
            EXPECT_LT(took, 3300ms);
        }
    }
}

}  // namespace
}  // namespace courier::diagnose
