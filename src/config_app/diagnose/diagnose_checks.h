// The installation checks themselves, arranged for the runner in diagnose.cpp: the
// slots in report order and the groups of checks that depend on each other, each
// group to run on a thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config_app/diagnose/diagnose.h"

namespace courier::diagnose {

// Fills slot `index` with a result.
using Sink = std::function<void(std::size_t index, Result result)>;
// A group of checks; it owns copies of everything it reads, since it may outlive the
// run when it hangs.
using Group = std::function<void(const Sink& sink)>;

struct Plan {
    std::vector<std::pair<std::string, std::string>> slots;  // id, title
    std::vector<Group> groups;
};

// Reads the configuration (quick, local) to know the data sources, then lays out
// every check.
Plan make_plan(const Options& options);

// Runs each group on a thread of its own and fills the slots in order. The results are
// taken at `deadline` at the latest (a slot still empty then fails); every thread whose
// group has ended is joined before it returns, waiting up to `grace` past the deadline
// for late groups. A group still at work after that is left behind (abandoned_work).
Report run_plan(Plan plan, std::chrono::milliseconds deadline, std::chrono::milliseconds grace);

}  // namespace courier::diagnose
