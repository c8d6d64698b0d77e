// Real databases for the query tests: SQLite (a file per test) and PostgreSQL (a fresh
// database per test on the throwaway cluster of scripts/pg-start.sh), both reached through
// the driver name "SQL Server" registered in a private odbcinst.ini (scripts/db-setup.sh).
//
// Environment (exported by scripts/test.sh): COURIER_ODBC_SQLITE and COURIER_ODBC_PG (the
// two ODBCSYSINI folders), COURIER_PG_HOST, COURIER_PG_USER, COURIER_PG_PASSWORD,
// COURIER_PG_DATABASE. Without them the database tests fail, unless COURIER_ALLOW_NO_DB=1.
//
// The driver manager caches its driver registry per process, so a process can only use one
// of the two registrations. The first flavour a process uses is its own; a test of the
// other flavour re-runs itself in a child process (only when the whole binary runs in one
// process; under ctest every test has its own process).
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/config.h"
#include "service/message.h"
#include "service/request_handlers.h"
#include "test_util.h"

namespace courier::test {

enum class DbFlavour { Sqlite, Postgres };

std::string flavour_name(DbFlavour flavour);

// One empty database for one test.
class TestDatabase {
  public:
    explicit TestDatabase(DbFlavour flavour);
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    DbFlavour flavour() const { return flavour_; }
    bool is_sqlite() const { return flavour_ == DbFlavour::Sqlite; }
    // The data-source record that reaches this database.
    const DbConfig& config() const { return config_; }

    // Runs statements on a separate connection with automatic commit (setup, checks).
    void exec(std::string_view sql) const;
    // First column of each row, as text (nullopt for NULL).
    std::vector<std::optional<std::string>> column(std::string_view sql) const;
    std::optional<std::string> scalar(std::string_view sql) const;

    // Creates table `name` (one integer column n) holding 1..count.
    void make_numbers(std::string_view name, int count) const;

  private:
    DbFlavour flavour_;
    DbConfig config_;
    std::unique_ptr<TempDir> dir_;
    std::string pg_admin_database_;
};

// The database of one test. set_up binds the process to the flavour, or runs the current
// test in a child process that uses it (then delegated() is true and the body must not
// run here as well).
class DbSession {
  public:
    void set_up(DbFlavour flavour);
    void tear_down() { db_.reset(); }
    bool delegated() const { return delegated_; }
    TestDatabase& db() { return *db_; }

  private:
    bool delegated_ = false;
    std::unique_ptr<TestDatabase> db_;
};

// Base of parameterised database tests. Test bodies start with COURIER_DB_TEST() so that
// a delegated test does not run here as well.
class DbTest : public ::testing::TestWithParam<DbFlavour> {
  protected:
    void SetUp() override { session_.set_up(GetParam()); }
    void TearDown() override { session_.tear_down(); }
    bool delegated() const { return session_.delegated(); }
    TestDatabase& db() { return session_.db(); }

  private:
    DbSession session_;
};

#define COURIER_DB_TEST() \
    if (this->delegated()) return

// Parameter name printer for INSTANTIATE_TEST_SUITE_P.
struct FlavourName {
    std::string operator()(const ::testing::TestParamInfo<DbFlavour>& info) const {
        return flavour_name(info.param);
    }
};

inline auto all_flavours() { return ::testing::Values(DbFlavour::Sqlite, DbFlavour::Postgres); }

// A reply as it leaves the response queue, with the priority it was put with.
struct QueuedReply {
    int priority;
    MessagePtr message;
};

// Runs handler.handle(request) against a fresh response queue and returns what it put,
// in the order the queue hands it out. `closed` marks the queue closed first.
// A failure that leaves handle() is stored in `failure` when given, else rethrown after
// the queue has been drained.
std::vector<QueuedReply> run_handler(BaseHandler& handler, const MessagePtr& request,
                                     bool closed = false, std::exception_ptr* failure = nullptr);
// Same with replies already waiting in the queue before the handler runs.
std::vector<QueuedReply> run_handler_after(BaseHandler& handler, const MessagePtr& request,
                                           const std::vector<QueuedReply>& waiting);

}  // namespace courier::test
