/*
 * Gives database tests a fresh database and runs message handlers against a queue of their own.
 * set_up() checks the environment, then creates a TestDatabase or, when the process is tied to the
 * other flavour's ODBC registry, reruns the test in a child process. The SQL that prepares and
 * inspects databases goes through short-lived AdminConnection objects. Both handler runners share
 * collect(), which empties the queue afterwards and works out the priority of each reply from
 * marker messages.
 */
#include "db_fixtures.h"

#include <fmt/format.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <stdexcept>

#include "service/database.h"
#include "service/response_queue.h"

namespace courier::test {

namespace {

// An empty variable counts as unset, so callers only have to test for null.
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

bool allow_no_db() {
    const char* v = env("COURIER_ALLOW_NO_DB");
    return v && std::string_view(v) == "1";
}

std::string odbc_folder(DbFlavour flavour) {
    const char* name = flavour == DbFlavour::Sqlite ? "COURIER_ODBC_SQLITE" : "COURIER_ODBC_PG";
    const char* v = env(name);
    return v ? v : "";
}

// Names of the environment variables this flavour needs that are not set.
std::string missing_env(DbFlavour flavour) {
    std::vector<const char*> names;
    if (flavour == DbFlavour::Sqlite)
        names = {"COURIER_ODBC_SQLITE"};
    else
        names = {"COURIER_ODBC_PG", "COURIER_PG_HOST", "COURIER_PG_USER", "COURIER_PG_PASSWORD",
                 "COURIER_PG_DATABASE"};
    std::string missing;
    for (const char* n : names)
        if (!env(n)) missing += std::string(missing.empty() ? "" : ", ") + n;
    return missing;
}

// The flavour whose registration this process uses, once chosen.
std::optional<DbFlavour>& process_flavour() {
    // Built at the first call, which chosen_at_start may make during static initialisation.
    // Callers get a reference because they also store the choice through it.
    static std::optional<DbFlavour> flavour = []() -> std::optional<DbFlavour> {
        // A registry chosen by the environment before start counts as chosen.
        const char* sysini = env("ODBCSYSINI");
        if (!sysini) return std::nullopt;
        if (odbc_folder(DbFlavour::Sqlite) == sysini) return DbFlavour::Sqlite;
        if (odbc_folder(DbFlavour::Postgres) == sysini) return DbFlavour::Postgres;
        // A registry that is neither folder counts as no choice, so bind_process() will replace
        // it.
        return std::nullopt;
    }();
    return flavour;
}

// The driver manager reads ODBCSYSINI once, at the process's first ODBC call, whatever
// that call is; so the default registry is chosen before any test runs.
const bool chosen_at_start = [] {
    // SQLite is the default when its folder is known. An ODBCSYSINI that is already set, as
    // run_in_child() does for its child, is left alone.
    if (!env("ODBCSYSINI") && env("COURIER_ODBC_SQLITE")) {
        ::setenv("ODBCSYSINI", env("COURIER_ODBC_SQLITE"), 1);
        process_flavour() = DbFlavour::Sqlite;
    }
    return true;
}();

// Tells whether this process can serve `flavour`; the first request claims a process that has no
// choice yet. In a process bound to SQLite, a request for Postgres gives false and set_up() turns
// to a child.
bool bind_process(DbFlavour flavour) {
    (void)chosen_at_start;
    auto& bound = process_flavour();
    if (!bound) {
        ::setenv("ODBCSYSINI", odbc_folder(flavour).c_str(), 1);
        bound = flavour;
    }
    return *bound == flavour;
}

// Runs the current test alone in a child process using `flavour`'s registry.
void run_in_child(DbFlavour flavour) {
    // The filter limits the child to this one test. The child starts with ODBCSYSINI set to this
    // flavour's folder, so its own bind_process() agrees and it does not fork again, provided the
    // two flavours use different folders.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        fmt::format("--gtest_filter={}.{}", info->test_suite_name(), info->name());
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(pipe_fds[1], 1);
        ::dup2(pipe_fds[1], 2);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        ::setenv("ODBCSYSINI", odbc_folder(flavour).c_str(), 1);
        // Starts the same test binary afresh. A fork alone would inherit a driver manager that may
        // already have read the other registry.
        const char* argv[] = {"/proc/self/exe", filter.c_str(), nullptr};
        ::execv("/proc/self/exe", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::string output;
    std::array<char, 4096> buf;
    // The output is read to its end before waitpid(), because a child with much to say would block
    // on a full pipe and never exit. The end arrives only because the parent has closed its own
    // write end.
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], buf.data(), buf.size());
        if (n <= 0) break;
        output.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Exit code 0 is not enough: a skipped test, or a filter that matches nothing, gives it too.
    // So the output must also report one passed test.
    const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                        output.find("[  PASSED  ] 1 test") != std::string::npos;
    EXPECT_TRUE(passed) << "child process for " << flavour_name(flavour) << " failed:\n" << output;
}

// A plain ODBC connection with automatic commit, for setting up and checking databases.
class AdminConnection {
  public:
    explicit AdminConnection(const std::string& connection_string) {
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
        // The ODBC version has to be set before a connection can be allocated from the
        // environment.
        SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
        const SQLRETURN rc = SQLDriverConnect(
            dbc_, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(connection_string.c_str())),
            SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        if (!SQL_SUCCEEDED(rc)) fail(SQL_HANDLE_DBC, dbc_, "connect");
        connected_ = true;
    }
    ~AdminConnection() {
        if (connected_) SQLDisconnect(dbc_);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
        SQLFreeHandle(SQL_HANDLE_ENV, env_);
    }

    // Returns the first column of the result, one entry per row, with nullopt for NULL. A
    // statement without a result set gives an empty vector.
    std::vector<std::optional<std::string>> run(std::string_view sql) {
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt);
        std::vector<std::optional<std::string>> out;
        const SQLRETURN rc =
            SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.data())),
                          static_cast<SQLINTEGER>(sql.size()));
        // SQL_NO_DATA is no failure: an UPDATE or DELETE that touches no row returns it.
        if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
            // The diagnostics belong to the statement handle, so they are read before it is freed.
            std::string text = diag(SQL_HANDLE_STMT, stmt);
            SQLFreeHandle(SQL_HANDLE_STMT, stmt);
            throw std::runtime_error(fmt::format("{} failed: {}", sql, text));
        }
        SQLSMALLINT cols = 0;
        SQLNumResultCols(stmt, &cols);
        if (cols > 0) {
            while (SQL_SUCCEEDED(SQLFetch(stmt))) {
                // Values are fetched as text whatever their SQL type, so the integer 7 comes back
                // as "7". The buffer holds 4095 bytes and the terminator.
                char value[4096];
                SQLLEN ind = 0;
                SQLGetData(stmt, 1, SQL_C_CHAR, value, sizeof value, &ind);
                if (ind == SQL_NULL_DATA)
                    out.emplace_back(std::nullopt);
                else
                    out.emplace_back(std::string(value));
            }
        }
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        return out;
    }

  private:
    static std::string diag(SQLSMALLINT type, SQLHANDLE h) {
        std::string text;
        SQLCHAR state[6];
        SQLCHAR msg[1024];
        SQLINTEGER native;
        SQLSMALLINT len;
        // ODBC numbers diagnostic records from 1.
        for (SQLSMALLINT i = 1;
             SQLGetDiagRec(type, h, i, state, &native, msg, sizeof msg, &len) == SQL_SUCCESS; ++i)
            text += fmt::format("[{}] {} ", reinterpret_cast<char*>(state),
                                reinterpret_cast<char*>(msg));
        return text;
    }
    [[noreturn]] void fail(SQLSMALLINT type, SQLHANDLE h, std::string_view what) {
        throw std::runtime_error(fmt::format("{} failed: {}", what, diag(type, h)));
    }

    SQLHENV env_ = SQL_NULL_HENV;
    SQLHDBC dbc_ = SQL_NULL_HDBC;
    bool connected_ = false;
};

// Takes the string from the service's own DatabaseConnections, so the fixtures do not keep a
// second way of building it. The 1 is only the key under which the config is passed in and looked
// up.
std::string connection_string(const DbConfig& config) {
    DatabaseConnections connections({{1, config}});
    return connections._get_dns(1);
}

}  // namespace

std::string flavour_name(DbFlavour flavour) {
    return flavour == DbFlavour::Sqlite ? "Sqlite" : "Postgres";
}

TestDatabase::TestDatabase(DbFlavour flavour) : flavour_(flavour) {
    config_.name = "test";
    if (flavour == DbFlavour::Sqlite) {
        dir_ = std::make_unique<TempDir>();
        config_.host = "localhost";
        config_.user = "tester";
        config_.password = "unused";
        config_.database = (*dir_ / "test.db").string();
        // For SQLite only the path is chosen here; nothing is connected yet.
        return;
    }
    static std::atomic<int> counter{0};
    // These variables must be set. set_up() makes sure of it through missing_env() before it
    // constructs a TestDatabase.
    config_.host = env("COURIER_PG_HOST");
    config_.user = env("COURIER_PG_USER");
    config_.password = env("COURIER_PG_PASSWORD");
    pg_admin_database_ = env("COURIER_PG_DATABASE");
    // The process id separates test processes that run side by side, and the counter separates
    // databases within one: courier_t4711_0, then courier_t4711_1.
    const std::string name = fmt::format("courier_t{}_{}", ::getpid(), counter++);
    DbConfig admin = config_;
    admin.database = pg_admin_database_;
    // Process ids are reused, so a run that was killed may have left a database of this name. Both
    // statements run from the admin database and rely on automatic commit, since Postgres refuses
    // them inside a transaction.
    AdminConnection(connection_string(admin)).run(fmt::format("DROP DATABASE IF EXISTS {}", name));
    AdminConnection(connection_string(admin)).run(fmt::format("CREATE DATABASE {}", name));
    config_.database = name;
}

TestDatabase::~TestDatabase() {
    if (flavour_ != DbFlavour::Postgres) return;
    DbConfig admin = config_;
    admin.database = pg_admin_database_;
    // FORCE ends sessions a test left open, but refuses when an autovacuum worker is in
    // the database (a role the test user is no member of); a plain DROP makes that worker
    // leave, and waits for it. So the two take turns.
    const std::string force = fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", *config_.database);
    const std::string plain = fmt::format("DROP DATABASE IF EXISTS {}", *config_.database);
    // Attempts 0 and 2 use FORCE, 1 and 3 the plain form. The fourth failure is reported as a test
    // failure and not thrown, because an exception leaving a destructor would end the process.
    for (int attempt = 0;; ++attempt) {
        try {
            AdminConnection(connection_string(admin)).run(attempt % 2 == 0 ? force : plain);
            return;
        } catch (const std::exception& e) {
            if (attempt == 3) {
                ADD_FAILURE() << "cannot drop the test database: " << e.what();
                return;
            }
        }
    }
}

// The connection lasts for this call only, so session state such as a temporary table is gone by
// the next one.
void TestDatabase::exec(std::string_view sql) const {
    AdminConnection(connection_string(config_)).run(sql);
}

std::vector<std::optional<std::string>> TestDatabase::column(std::string_view sql) const {
    return AdminConnection(connection_string(config_)).run(sql);
}

// A NULL in the first row gives nullopt, while a missing row throws, so a test can tell them
// apart. Further rows are ignored.
std::optional<std::string> TestDatabase::scalar(std::string_view sql) const {
    auto values = column(sql);
    if (values.empty()) throw std::runtime_error(fmt::format("no row from {}", sql));
    return values.front();
}

void TestDatabase::make_numbers(std::string_view name, int count) const {
    AdminConnection c(connection_string(config_));
    c.run(fmt::format("CREATE TABLE {} (n INTEGER NOT NULL)", name));
    // The recursive query below starts from 1 before it compares with count, so a count of 0 would
    // still insert a row.
    if (count <= 0) return;
    // Both forms insert 1 to count. With count 3 the recursion starts at 1, adds 2 and 3, and
    // stops because 3 < 3 is false.
    if (is_sqlite())
        c.run(fmt::format(
            "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < {}) "
            "INSERT INTO {} SELECT n FROM s",
            count, name));
    else
        c.run(fmt::format("INSERT INTO {} SELECT generate_series(1, {})", name, count));
}

void DbSession::set_up(DbFlavour flavour) {
    const std::string missing = missing_env(flavour);
    if (!missing.empty()) {
        // The skip and the failure both return from set_up(), so nothing below runs without its
        // variables.
        if (allow_no_db())
            GTEST_SKIP() << "no database (COURIER_ALLOW_NO_DB=1); missing " << missing;
        FAIL() << "database tests need " << missing
               << " (run scripts/db-setup.sh and scripts/pg-start.sh and export what they print; "
                  "COURIER_ALLOW_NO_DB=1 skips these tests)";
    }
    if (!bind_process(flavour)) {
        // Set before the child runs, since a failed assertion can end run_in_child() early. db_
        // stays empty in this process, as the test's work happens in the child.
        delegated_ = true;
        run_in_child(flavour);
        return;
    }
    db_ = std::make_unique<TestDatabase>(flavour);
}

namespace {

std::vector<QueuedReply> collect(BaseHandler& handler, const MessagePtr& request, bool closed,
                                 const std::vector<QueuedReply>& waiting,
                                 std::exception_ptr* failure) {
    boost::asio::io_context io;
    Queue queue(io.get_executor(), 10);
    // Markers, one per priority, put first: what the handler puts at a priority leaves
    // after that priority's marker and before the next one.
    std::vector<MessagePtr> markers;
    // A reply r put at priority 1 leaves as marker-0, marker-1, r, marker-2 and is recorded as {1,
    // r}. This needs the priorities to be 0, 1 and 2, because drain() uses a marker's index as the
    // priority.
    for (int p = Queue::PRIORITY_HIGH; p <= Queue::PRIORITY_LOW; ++p) {
        markers.push_back(std::make_shared<Message>(QueryId(fmt::format("marker-{}", p)), false));
        queue.put(p, markers.back());
    }
    // These go in before the handler runs, so within a priority they leave ahead of its replies;
    // they are part of the result too.
    for (const auto& w : waiting) queue.put(w.priority, w.message);
    // Closed only after the markers and waiting messages are in, so just the handler meets a
    // closed queue.
    if (closed) queue.set_closed();
    std::exception_ptr error;
    try {
        handler.handle(request, queue);
    } catch (...) {
        // Kept for later, so that replies put before the exception are still collected.
        error = std::current_exception();
    }

    std::vector<QueuedReply> out;
    auto drain = [&]() -> boost::asio::awaitable<void> {
        int priority = -1;
        // The size is checked first because a get on an empty queue could wait for a message that
        // nobody will put.
        while (queue.size() > 0) {
            MessagePtr m = co_await queue.async_get();
            bool is_marker = false;
            // Markers are recognised by pointer, so a reply with the same content is not taken for
            // one.
            for (int p = 0; p < 3; ++p)
                if (m == markers[static_cast<std::size_t>(p)]) {
                    priority = p;
                    is_marker = true;
                }
            if (!is_marker) out.push_back({priority, m});
        }
    };
    // drain() runs inside io.run() on this thread, and done.get() rethrows what it threw.
    auto done = boost::asio::co_spawn(io, drain(), boost::asio::use_future);
    io.run();
    done.get();
    if (error) {
        // Without a `failure` pointer the handler's exception reaches the caller and the replies
        // are lost; with one, the caller gets both. *failure is left untouched when the handler
        // succeeds.
        if (!failure) std::rethrow_exception(error);
        *failure = error;
    }
    return out;
}

}  // namespace

std::vector<QueuedReply> run_handler(BaseHandler& handler, const MessagePtr& request, bool closed,
                                     std::exception_ptr* failure) {
    return collect(handler, request, closed, {}, failure);
}

// Passes no `failure` pointer, so an exception from the handler comes straight through to the
// test.
std::vector<QueuedReply> run_handler_after(BaseHandler& handler, const MessagePtr& request,
                                           const std::vector<QueuedReply>& waiting) {
    return collect(handler, request, false, waiting, nullptr);
}

}  // namespace courier::test
