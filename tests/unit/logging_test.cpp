/*
 * Checks logging from the layout of a single record up to the log file and standard error that
 * configure sets up. Logger levels and handlers belong to the whole process, so the LoggingTest
 * fixture resets them before and after a test and adds a handler that keeps formatted lines in
 * memory. Tests log through named loggers and then compare that capture, the log file in a temp
 * folder, or both. The plain tests call format_record, level_name and describe directly and need
 * no such state. Expected time stamps are built in local time, and where the clock is real the
 * stamp is cut off before comparing.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/config.h"
#include "service/logging_config.h"
#include "test_util.h"

namespace {

namespace logging = courier::logging;
using courier::test::TempDir;
using logging::Level;

// Builds the stamp in local time, as the expected lines need, so the tests hold in whatever time
// zone they run. The result is 19 characters long; with the blank after it that makes the 20
// characters body() drops.
std::string local_stamp(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Splits on CRLF; fails the test on a bare LF.
std::vector<std::string> crlf_lines(const std::string& text) {
    // A pass takes the text up to the next CRLF and goes on two bytes behind it: "a\r\nb\r\n"
    // gives "a" and "b", and an empty text gives no lines.
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find("\r\n", pos);
        EXPECT_NE(end, std::string::npos) << "unterminated line in: " << text;
        // EXPECT_NE records the failure but does not leave the function. Without this break, npos
        // + 2 would wrap round to 1 and the loop would start over near the front of the text.
        if (end == std::string::npos) break;
        std::string line = text.substr(pos, end - pos);
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        lines.push_back(std::move(line));
        pos = end + 2;
    }
    return lines;
}

// The part of a line after the time stamp and its blank.
std::string body(const std::string& line) { return line.size() > 20 ? line.substr(20) : ""; }

// Holds the capture handler and the temp folder for tests that go through real loggers. A logger
// outlives the test that first asked for it, so a level left on one would leak into later tests
// without the resets.
class LoggingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logging::reset();
        // The handler keeps a pointer to the fixture, so it has to be gone before the fixture is
        // destroyed; the reset in TearDown sees to that. The lock is needed because
        // ConcurrentRecordsStayWholeLines logs from six threads.
        capture_id_ = logging::add_handler([this](const logging::Record&, const std::string& line) {
            std::lock_guard lock(mutex_);
            captured_.push_back(line);
        });
    }
    void TearDown() override { logging::reset(); }

    // Returns a copy made under the lock, so a caller can walk through the lines without holding
    // the mutex.
    std::vector<std::string> captured() {
        std::lock_guard lock(mutex_);
        return captured_;
    }
    // The bodies still end in CRLF, since captured lines are whole formatted records.
    std::vector<std::string> captured_bodies() {
        std::vector<std::string> out;
        for (const auto& line : captured()) out.push_back(body(line));
        return out;
    }

    // A configuration with only the debug switch set; the log goes to the temp folder.
    courier::Config make_config(bool debug) {
        // The file is written before Config is built from its path. Both folder arguments are the
        // temp folder, so the log path lies inside it and goes away with it.
        courier::test::write_file(dir_ / "config.ini", std::string("[DEFAULT]\ndebug = ") +
                                                           (debug ? "true" : "false") + "\n");
        return courier::Config((dir_ / "config.ini").string(), dir_.str(), dir_.str());
    }

    TempDir dir_;
    // Handed to remove_handler by the test that takes the capture away in mid-run.
    int capture_id_ = 0;
    // Guards captured_.
    std::mutex mutex_;
    std::vector<std::string> captured_;
};

// The level is padded to eight characters and followed by a blank; the logger name is padded to
// twelve with no blank of its own. So "INFO" is followed by five blanks, "application" by one, and
// a name of twelve or more characters runs straight into the message. An empty message still
// leaves the padding in place.
TEST(LoggingFormat, LineLayout) {
    const std::time_t t = 1700000000;
    const std::string stamp = local_stamp(t);
    ASSERT_EQ(stamp.size(), 19u);
    struct Case {
        Level level;
        const char* logger;
        const char* message;
        const char* trace;
        std::string expected;
    };
    const Case cases[] = {
        {Level::Info, "application", "starting", "", stamp + " INFO     application starting\r\n"},
        {Level::Debug, "client", "x", "", stamp + " DEBUG    client      x\r\n"},
        {Level::Warning, "root", "w", "", stamp + " WARNING  root        w\r\n"},
        {Level::Error, "db_manager", "", "", stamp + " ERROR    db_manager  \r\n"},
        {Level::Critical, "stat_srv", "c", "", stamp + " CRITICAL stat_srv    c\r\n"},
        // Exactly twelve characters and longer: no blank before the message.
        {Level::Info, "abcdefghijkl", "msg", "", stamp + " INFO     abcdefghijklmsg\r\n"},
        {Level::Info, "a_rather_long_name", "msg", "",
         stamp + " INFO     a_rather_long_namemsg\r\n"},
        // Trace lines follow, each ended with CRLF, whatever their own line ends.
        {Level::Error, "application", "failed", "Traceback: one\ntwo\r\nthree\n",
         stamp + " ERROR    application failed\r\nTraceback: one\r\ntwo\r\nthree\r\n"},
    };
    for (const auto& c : cases) {
        const logging::Record record{t, c.level, c.logger, c.message, c.trace};
        EXPECT_EQ(logging::format_record(record), c.expected) << c.logger << " " << c.message;
    }
}

// Whatever a message holds, its record is one line ending in CRLF: characters that
// could end or disturb the line are escaped, everything else is written as it stands.
TEST(LoggingFormat, ControlCharactersInMessagesAreEscaped) {
    const std::time_t t = 1700000000;
    // "client" has six characters, so six blanks pad it to twelve before the message starts.
    const std::string prefix = local_stamp(t) + " INFO     client      ";
    struct Case {
        std::string message;
        std::string written;
    } cases[] = {
        {"plain text", "plain text"},
        {"a\nb", "a\\nb"},
        {"a\r\nb", "a\\r\\nb"},
        {"x\n2023-11-14 22:13:20 INFO     client      forged",
         "x\\n2023-11-14 22:13:20 INFO     client      forged"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"bell\x07 esc\x1b[2J del\x7f", "bell\\x07 esc\\x1b[2J del\\x7f"},
        // C1 controls (NEL), line and paragraph separators.
        {"nel\xc2\x85 ls\xe2\x80\xa8 ps\xe2\x80\xa9", "nel\\u0085 ls\\u2028 ps\\u2029"},
        // Other text, UTF-8 included, and backslashes stay as they are.
        {"caf\xc3\xa9 \xe2\x82\xac C:\\ProgramData\\x", "caf\xc3\xa9 \xe2\x82\xac C:\\ProgramData\\x"},
        // Bytes that are not UTF-8 are shown by value.
        {"bad\xff\xc3(", "bad\\xff\\xc3("},
        {"", ""},
    };
    for (const auto& c : cases) {
        // PrintToString shows control characters as escapes, so a failing case can be read in the
        // test output.
        SCOPED_TRACE(testing::PrintToString(c.message));
        const logging::Record record{t, Level::Info, "client", c.message, ""};
        const std::string line = logging::format_record(record);
        EXPECT_EQ(line, prefix + c.written + "\r\n");
        // The first CR or LF in the line has to be the closing pair, which proves that none from
        // the message came through.
        EXPECT_EQ(line.find_first_of("\r\n"), line.size() - 2);
    }
    // Trace lines are split at their line ends and escaped within.
    const logging::Record traced{t, Level::Error, "client", "failed\nforged", "one\rtwo\nthree"};
    // The message loses its line feed to an escape, while the trace may span lines. A lone CR does
    // not split a trace: "one\rtwo" stays one line with the CR escaped, and "three" gets the CRLF
    // it came without.
    EXPECT_EQ(logging::format_record(traced),
              local_stamp(t) + " ERROR    client      failed\\nforged\r\none\\rtwo\r\nthree\r\n");
}

TEST(LoggingFormat, LevelNames) {
    EXPECT_EQ(logging::level_name(Level::Debug), "DEBUG");
    EXPECT_EQ(logging::level_name(Level::Info), "INFO");
    EXPECT_EQ(logging::level_name(Level::Warning), "WARNING");
    EXPECT_EQ(logging::level_name(Level::Error), "ERROR");
    EXPECT_EQ(logging::level_name(Level::Critical), "CRITICAL");
}

// After the reset the root stands at Info. "follower" has no level and moves with the root through
// Debug and Warning, while "own" keeps Debug until its level is taken away. The expected list
// holds just the five records that pass, in the order they were logged.
TEST_F(LoggingTest, LoggersFollowRootUnlessTheyHaveTheirOwnLevel) {
    auto& follower = logging::get_logger("follower");
    auto& own = logging::get_logger("own");
    EXPECT_EQ(&logging::get_logger("follower"), &follower);  // one logger per name
    // The name "root" and the empty name both lead to the root object itself, not to a logger that
    // happens to have that name.
    EXPECT_EQ(&logging::get_logger("root"), &logging::root());
    EXPECT_EQ(&logging::get_logger(""), &logging::root());
    EXPECT_EQ(logging::root().name(), "root");

    own.set_level(Level::Debug);
    follower.debug("hidden {}", 1);
    own.debug("shown {}", 2);
    follower.info("info {}", 3);

    logging::set_root_level(Level::Debug);
    follower.debug("now shown {}", 4);
    logging::set_root_level(Level::Warning);
    follower.info("hidden again");
    own.info("own level still debug");
    logging::root().warning("root {}", "warns");
    logging::root().info("root info hidden");

    // With its own level cleared, "own" falls back to the root's Warning, so the info record below
    // is dropped. level() then reports no value, and effective_level() gives the inherited one.
    own.set_level(std::nullopt);  // follows the root again
    own.info("hidden by root");
    EXPECT_FALSE(own.level().has_value());
    EXPECT_EQ(own.effective_level(), Level::Warning);

    const std::vector<std::string> expected = {
        "DEBUG    own         shown 2",     "INFO     follower    info 3",
        "DEBUG    follower    now shown 4", "INFO     own         own level still debug",
        "WARNING  root        root warns",
    };
    std::vector<std::string> got;
    // Cuts off the closing CRLF that body() leaves on.
    for (const auto& b : captured_bodies()) got.push_back(b.substr(0, b.size() - 2));
    EXPECT_EQ(got, expected);
}

// The root object and root_level() share one value, so a level set through the object also reaches
// loggers that have none of their own.
TEST_F(LoggingTest, RootLoggerLevelIsTheRootLevel) {
    logging::root().set_level(Level::Error);
    EXPECT_EQ(logging::root_level(), Level::Error);
    EXPECT_EQ(logging::root().level(), Level::Error);
    EXPECT_EQ(logging::get_logger("any").effective_level(), Level::Error);
}

// The reference taken before the reset is used after it: reset clears the logger's level but
// leaves the logger itself usable.
TEST_F(LoggingTest, ResetClearsOwnLevelsAndHandlers) {
    auto& logger = logging::get_logger("reset_me");
    logger.set_level(Level::Critical);
    logging::set_root_level(Level::Debug);
    logging::reset();
    EXPECT_FALSE(logger.level().has_value());
    EXPECT_EQ(logging::root_level(), Level::Info);
    logger.info("after reset");
    // Info passes the root level again at this point, so an empty capture can come from the
    // missing handler but not from the level.
    EXPECT_TRUE(captured().empty());  // the capture handler went with the reset
}

TEST_F(LoggingTest, RemovedHandlerReceivesNothing) {
    logging::get_logger("h").info("one");
    logging::remove_handler(capture_id_);
    logging::get_logger("h").info("two");
    ASSERT_EQ(captured().size(), 1u);
}

// An argument that counts how often it is formatted, which shows from outside whether a logger did
// the work.
struct CountedArg {
    std::atomic<int>* formatted;
};

}  // namespace

// A specialization cannot be declared inside the unnamed namespace, so that is closed before it
// and opened again after. It has to come before the first logger call that takes a CountedArg. The
// argument arrives const, so the count is reached through a pointer; the printed value is a fixed
// 1.
template <>
struct fmt::formatter<CountedArg> : fmt::formatter<int> {
    auto format(const CountedArg& a, format_context& ctx) const {
        ++*a.formatted;
        return fmt::formatter<int>::format(1, ctx);
    }
};

namespace {

// At the root's Info level the debug call must return without touching its argument, so the count
// stays 0. The info call formats it once and brings the count to 1.
TEST_F(LoggingTest, DisabledLevelDoesNotFormat) {
    std::atomic<int> formatted{0};
    auto& logger = logging::get_logger("lazy");
    logger.debug("value {}", CountedArg{&formatted});
    EXPECT_EQ(formatted.load(), 0);
    logger.info("value {}", CountedArg{&formatted});
    EXPECT_EQ(formatted.load(), 1);
}

TEST_F(LoggingTest, ExceptionWritesTypeAndTextAsTrace) {
    std::exception_ptr failure;
    try {
        throw std::runtime_error("disk on fire");
    } catch (...) {
        // The exception_ptr keeps the exception alive after the catch block has ended, so it can
        // be logged later.
        failure = std::current_exception();
    }
    logging::get_logger("application").exception("Unhandled failure", failure);
    const auto lines = captured();
    // The handler gets message and trace together as one string. Splitting it at CRLF gives two
    // lines, the message at level ERROR and the trace with type and text.
    ASSERT_EQ(lines.size(), 1u);
    const auto parts = crlf_lines(lines[0]);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(body(parts[0]), "ERROR    application Unhandled failure");
    EXPECT_NE(parts[1].find("std::runtime_error: disk on fire"), std::string::npos) << parts[1];
}

// The type named is that of the object thrown, with its namespace. A thrown value that is no
// std::exception, such as 42, and a null pointer both give "unknown failure".
TEST(LoggingDescribe, NamesTheDynamicType) {
    auto capture = [](auto thrower) {
        try {
            thrower();
        } catch (...) {
            return logging::describe(std::current_exception());
        }
        // Reached when the callable returns normally; the text then fails the comparison instead
        // of passing unnoticed.
        return std::string("nothing thrown");
    };
    EXPECT_EQ(capture([] { throw std::runtime_error("boom"); }), "std::runtime_error: boom");
    EXPECT_EQ(capture([] { throw courier::ConfigError("bad key"); }),
              "courier::ConfigError: bad key");
    EXPECT_EQ(capture([] { throw 42; }), "unknown failure");
    EXPECT_EQ(logging::describe(nullptr), "unknown failure");
}

// Points file descriptor 2 at a temp file for the object's life.
class StderrCapture {
  public:
    explicit StderrCapture(const std::filesystem::path& path) : path_(path) {
        // Text buffered before the switch is flushed first, so that it goes to the old target and
        // not into the capture file. The duplicate made next keeps that target open for restore().
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    // Restores before reading, because restore() flushes what is still buffered into the file.
    std::string finish() {
        restore();
        return courier::test::read_file(path_);
    }

  private:
    // Flushes while descriptor 2 still points at the temp file, then puts the old target back.
    // Setting saved_ to -1 makes a second call do nothing, so the destructor may run after
    // finish().
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    std::filesystem::path path_;
    // Duplicate of the earlier standard error, or -1 once that has been put back.
    int saved_ = -1;
};

TEST_F(LoggingTest, InfoModeWritesFileOnlyAndFollowsRootSwitchAtOnce) {
    const auto conf = make_config(false);
    const std::string path = conf.get_log_path("test");
    std::string console;
    {
        // A failed ASSERT returns from the test at once; the destructor then gives standard error
        // back, so the messages of later tests are not lost in the temp file.
        StderrCapture capture(dir_ / "stderr.txt");
        logging::configure(conf, "test");
        EXPECT_EQ(logging::root_level(), Level::Info);
        auto& logger = logging::get_logger("application");
        logger.info("starting");
        logger.debug("not in info mode");
        // The file is read back while logging stays open: every record is on disk at once.
        const auto first = crlf_lines(courier::test::read_file(path));
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(body(first[0]), "INFO     application starting");

        logging::set_root_level(Level::Debug);
        logger.debug("debug after switch");
        auto lines = crlf_lines(courier::test::read_file(path));
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(body(lines[1]), "DEBUG    application debug after switch");

        logging::set_root_level(Level::Info);
        logger.debug("hidden again");
        EXPECT_EQ(crlf_lines(courier::test::read_file(path)).size(), 2u);
        console = capture.finish();
    }
    // Raising the root level at run time brings debug records into the file but not onto standard
    // error.
    EXPECT_EQ(console, "");
}

TEST_F(LoggingTest, DebugModeAlsoWritesStandardError) {
    const auto conf = make_config(true);
    std::string console;
    {
        StderrCapture capture(dir_ / "stderr.txt");
        logging::configure(conf, "test");
        EXPECT_EQ(logging::root_level(), Level::Debug);
        logging::get_logger("client").debug("hello {}", "there");
        console = capture.finish();
    }
    const auto console_lines = crlf_lines(console);
    ASSERT_EQ(console_lines.size(), 1u);
    EXPECT_EQ(body(console_lines[0]), "DEBUG    client      hello there");
    // File and standard error receive the same bytes, stamp included.
    EXPECT_EQ(courier::test::read_file(conf.get_log_path("test")), console);
}

TEST_F(LoggingTest, ConfigureAppendsAndReplacesEarlierHandlers) {
    const auto conf = make_config(false);
    const std::string path = conf.get_log_path("test");
    // Text already in the file has to survive both configure calls, so the log must be opened for
    // appending.
    courier::test::write_file(path, "earlier line\r\n");

    logging::configure(conf, "test");
    logging::get_logger("application").info("first run");
    logging::configure(conf, "test");  // a second start of the program
    logging::get_logger("application").info("second run");

    const auto lines = crlf_lines(courier::test::read_file(path));
    ASSERT_EQ(lines.size(), 3u);  // no line twice: the first file handler is gone
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_EQ(body(lines[1]), "INFO     application first run");
    EXPECT_EQ(body(lines[2]), "INFO     application second run");
}

TEST_F(LoggingTest, UnopenableLogFileFails) {
    // The second argument names a folder that does not exist. configure has to throw and must not
    // create that folder on the way.
    const courier::Config conf((dir_ / "config.ini").string(), (dir_ / "missing").string(),
                               dir_.str());
    EXPECT_THROW(logging::configure(conf, "test"), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

// Six threads write 400 records each, 2400 in all, to the file and to the capture handler, which
// is expected to keep receiving after configure. Both copies go through the same checks.
TEST_F(LoggingTest, ConcurrentRecordsStayWholeLines) {
    const auto conf = make_config(false);
    logging::configure(conf, "test");
    constexpr int threads = 6;
    constexpr int per_thread = 400;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            auto& logger = logging::get_logger("worker" + std::to_string(t));
            // A thread fills its payload with one letter of its own, 'a' for thread 0 up to 'f'
            // for thread 5, so two records mixed into one line show up as a wrong payload.
            const std::string payload(200, static_cast<char>('a' + t));
            for (int i = 0; i < per_thread; ++i) logger.info("{} {} {}", t, i, payload);
        });
    }
    for (auto& w : workers) w.join();

    std::map<int, std::set<int>> seen;
    for (const auto* source : {"file", "capture"}) {
        seen.clear();
        std::vector<std::string> lines;
        if (std::string(source) == "file") {
            lines = crlf_lines(courier::test::read_file(conf.get_log_path("test")));
        } else {
            for (const auto& record : captured()) {
                auto parts = crlf_lines(record);
                ASSERT_EQ(parts.size(), 1u);
                lines.push_back(parts[0]);
            }
        }
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * per_thread)) << source;
        for (const auto& line : lines) {
            // Reading at blanks works because "worker0" has seven characters and is padded to
            // twelve, so name and message stay apart.
            std::istringstream in(body(line));
            std::string level, logger, payload;
            int t = -1, i = -1;
            in >> level >> logger >> t >> i >> payload;
            ASSERT_EQ(level, "INFO") << line;
            ASSERT_EQ(logger, "worker" + std::to_string(t)) << line;
            ASSERT_EQ(payload, std::string(200, static_cast<char>('a' + t))) << line;
            // The sets drop duplicates. With 2400 lines in total, 400 different numbers for each
            // of the six threads mean that no record was lost or written twice.
            seen[t].insert(i);
        }
        for (int t = 0; t < threads; ++t)
            EXPECT_EQ(seen[t].size(), static_cast<std::size_t>(per_thread)) << source;
    }
}

}  // namespace
