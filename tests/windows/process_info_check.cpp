// Runs under Wine from scripts/windows/30-e2e.sh: the process figures of the status
// report. The thread count follows the program's own threads as they start and end.
// Prints PASS/FAIL per check and "N passed, M failed".
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "check_report.h"
#include "platform/process_info.h"

using courier::windows_check::Failure;

int main() {
    courier::windows_check::Report report;
    report.check("the thread count follows the program's own threads", [] {
        courier::platform::ProcessInfo info;
        const auto before = info.cpu_times().threads;
        if (before < 1) throw Failure("count " + std::to_string(before) + " before");
        std::atomic<bool> done{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i)
            threads.emplace_back([&done] {
                while (!done) std::this_thread::yield();
            });
        const auto during = info.cpu_times().threads;
        done = true;
        for (auto& t : threads) t.join();
        if (during != before + 3)
            throw Failure("count " + std::to_string(during) + " with 3 more than " +
                          std::to_string(before));
    });
    return report.finish();
}
