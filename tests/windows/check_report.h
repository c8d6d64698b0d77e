// The PASS/FAIL reporting of the Windows check programs that the scripts under
// scripts/windows/ read: one line a named check, then "N passed, M failed".
#pragma once

#include <exception>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>

namespace courier::windows_check {

// A failed expectation inside a check.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Report {
public:
    // Runs one named check: a failed expectation or any exception fails it.
    void check(const std::string& name, const std::function<void()>& body) {
        try {
            body();
            ++passed_;
            std::cout << "PASS: " << name << std::endl;
        } catch (const std::exception& e) {
            fail(name + ": " + e.what());
        }
    }

    // A failure outside any named check (a step the checks depend on).
    void fail(const std::string& what) {
        ++failed_;
        std::cout << "FAIL: " << what << std::endl;
    }

    // Prints the totals; the program's exit status: 0 only when something passed and
    // nothing failed.
    int finish() const {
        std::cout << passed_ << " passed, " << failed_ << " failed" << std::endl;
        return failed_ == 0 && passed_ > 0 ? 0 : 1;
    }

private:
    int passed_ = 0;
    int failed_ = 0;
};

// The program's one report.
inline Report& report() {
    static Report r;
    return r;
}

// Runs one named check into the program's report.
inline void check(const std::string& name, const std::function<void()>& body) {
    report().check(name, body);
}

inline void expect(bool ok, const std::string& what) {
    if (!ok) throw Failure(what);
}

}  // namespace courier::windows_check
