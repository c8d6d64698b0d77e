/*
 * Checks platform::ProgramFile from both ends of its life: creation must refuse a path that is
 * already taken, and bytes written in pieces must be complete on disk once finish() returns. The
 * order is construct, write, finish, close, and after finish() the object is still open but
 * accepts nothing more. Each case works inside a temporary directory under its own numbered name.
 */
#include "platform/program_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "test_util.h"

namespace courier {
namespace {

namespace fs = std::filesystem;

// Text of exactly `size` bytes made of counted numbers, so a lost, repeated or swapped piece
// changes the content, which a single repeated letter would hide. For size 5 the loop builds
// "0,1,2," and the resize cuts it to "0,1,2".
std::string pattern(std::size_t size) {
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; out.size() < size; ++i) out += std::to_string(i) + ",";
    out.resize(size);
    return out;
}

// Pieces of any size reach the file in order and whole by `finish`, whether they
// fill the internal block, straddle it or exceed it.
TEST(ProgramFile, EveryWrittenByteIsInTheFileAfterFinish) {
    struct Case {
        const char* what;
        std::vector<std::size_t> pieces;
    } cases[] = {
        {"nothing", {}},
        {"download pieces of 1 KiB", std::vector<std::size_t>(300, 1024)},
        {"one piece larger than a block", {200000}},
        {"small, large, small", {10, 70000, 3, 65536, 1}},
        {"exactly one block, then one byte", {65536, 1}},
    };
    test::TempDir tmp;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t total = 0;
        for (auto p : c.pieces) total += p;
        const std::string bytes = pattern(total);
        const fs::path path = tmp / ("program" + std::to_string(++n) + ".exe");
        platform::ProgramFile file(path.string());
        std::size_t at = 0;
        for (auto p : c.pieces) {
            // `at` moves on by each piece, so the pieces joined together are `bytes` again.
            file.write(bytes.data() + at, p);
            at += p;
        }
        file.finish();
        EXPECT_TRUE(file.is_open());
        // Read while the file is still open, so the bytes cannot owe their arrival to close().
        EXPECT_EQ(test::read_file(path), bytes);
        EXPECT_THROW(file.write("x", 1), std::system_error);
        EXPECT_THROW(file.finish(), std::system_error);
        file.close();
        EXPECT_FALSE(file.is_open());
        // Neither the refused write nor close() may have added anything.
        EXPECT_EQ(test::read_file(path), bytes);
    }
}

TEST(ProgramFile, IsCreatedNewNeverThroughWhatIsThere) {
    test::TempDir tmp;
    const fs::path target = tmp / "target";
    struct Case {
        const char* what;
        void (*plant)(const fs::path& at, const fs::path& target);
    } cases[] = {
        {"a file", [](const fs::path& at, const fs::path&) { test::write_file(at, "planted"); }},
        {"a link to a missing file",
         [](const fs::path& at, const fs::path& target) { fs::create_symlink(target, at); }},
        {"a link to a file",
         [](const fs::path& at, const fs::path& target) {
             test::write_file(target, "planted");
             fs::create_symlink(target, at);
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without a target, so one left by an earlier case cannot make the
        // missing-file link point at something.
        fs::remove(target);
        const fs::path at = tmp / ("program" + std::to_string(++n) + ".exe");
        c.plant(at, target);
        try {
            platform::ProgramFile file(at.string());
            // Reached only if the constructor did not throw; it records the failure and lets the
            // checks below still run.
            ADD_FAILURE() << "created";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::file_exists) << e.what();
        }
        // For the link to a missing file the target should not exist. Had creation gone through
        // the link, a file without "planted" would be here and fail the comparison.
        if (fs::exists(target)) {
            EXPECT_EQ(test::read_file(target), "planted");
        }
        // Skipped while the link is still in place; a link replaced by a new file would be read
        // here and fail.
        if (!fs::is_symlink(at)) {
            EXPECT_EQ(test::read_file(at), "planted");
        }
    }
}

}  // namespace
}  // namespace courier
