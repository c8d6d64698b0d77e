// Reading rows in blocks of bound column arrays must change nothing the server sees: for
// every result, the replies (text, priority, final flag, chunking) and any failure are
// those of reading row by row. Each case also checks which way the rows were read, so
// that a fallback that silently stopped happening (or started) shows.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <typeinfo>
#include <vector>

#include "db_fixtures.h"
#include "service/database.h"
#include "service/query_handler.h"

namespace courier {
namespace {

using test::QueuedReply;

MessagePtr request(const std::string& sql) {
    nlohmann::ordered_json p;
    p["method"] = "query";
    p["sql"] = sql;
    return Message::create_request(QueryId("q-7"), p.dump(), 1, false);
}

// Everything the server would get from one request, and how it ended.
struct Outcome {
    std::vector<std::string> lines;  // "priority|serialized reply"
    std::string failure;             // "type: text", empty when handle() returned
    std::vector<FetchPath> paths;    // one per result read
    std::string reason;              // why the last result was read row by row

    std::string summary() const {
        std::string s = fmt::format("{} replies", lines.size());
        if (!failure.empty()) s += ", failure " + failure;
        return s;
    }
};

class BlockFetchTest : public test::DbTest {
  protected:
    // Runs `sql` with the given fetch options and records what came out.
    Outcome run(const std::string& sql, FetchOptions options) {
        Outcome out;
        std::mutex m;
        options.on_path = [&](FetchPath path, std::string_view reason) {
            std::lock_guard lock(m);
            out.paths.push_back(path);
            out.reason = std::string(reason);
        };
        auto connections = std::make_shared<DatabaseConnections>(DbConfigs{{1, db().config()}});
        connections->set_fetch_options(std::move(options));
        QueryHandler handler(std::move(connections));
        std::exception_ptr failure;
        const auto replies = test::run_handler(handler, request(sql), false, &failure);
        for (const QueuedReply& r : replies)
            out.lines.push_back(fmt::format("{}|{}", r.priority, r.message->serialize()));
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                out.failure = fmt::format("{}: {}", typeid(e).name(), e.what());
            }
        }
        return out;
    }
    Outcome run_rows(const std::string& sql) {
        FetchOptions rows;
        rows.block_rows = 1;
        return run(sql, rows);
    }
    // The block way (possibly falling back) gives exactly what the row way gives, and
    // reads the result the expected way.
    void expect_same_as_rows(const std::string& sql, FetchOptions options, FetchPath expected) {
        SCOPED_TRACE(sql);
        const Outcome row = run_rows(sql);
        const Outcome block = run(sql, std::move(options));
        ASSERT_EQ(row.paths, std::vector<FetchPath>{FetchPath::Row});
        ASSERT_EQ(block.paths, std::vector<FetchPath>{expected}) << block.reason;
        EXPECT_EQ(block.failure, row.failure);
        ASSERT_EQ(block.lines.size(), row.lines.size()) << block.summary() << " / " << row.summary();
        for (std::size_t i = 0; i < row.lines.size(); ++i)
            EXPECT_EQ(block.lines[i], row.lines[i]) << "reply " << i;
    }

    bool sqlite() { return db().is_sqlite(); }

    // A table of `rows` rows of fixed-size columns, some NULL.
    void make_fixed(const std::string& table, int rows) {
        db().make_numbers(table, rows);
        for (const char* column : {"f DOUBLE PRECISION", "b BOOLEAN", "ts TIMESTAMP"}) {
            std::string c = column;
            if (sqlite()) {
                if (c.starts_with("b ")) c = "b BIT";
                if (c.starts_with("ts ")) c = "ts DATETIME";
                if (c.starts_with("f ")) c = "f FLOAT";
            }
            db().exec(fmt::format("ALTER TABLE {} ADD COLUMN {}", table, c));
        }
        if (sqlite())
            db().exec(fmt::format(
                "UPDATE {} SET f = n / 8.0, b = n % 2, "
                "ts = datetime('2024-01-01 00:00:00', '+' || n || ' seconds') WHERE n % 7 <> 3",
                table));
        else
            db().exec(fmt::format(
                "UPDATE {} SET f = n / 8.0, b = (n % 2 = 0), "
                "ts = timestamp '2024-01-01 00:00:00.25' + n * interval '1 second' WHERE n % 7 <> 3",
                table));
    }
};

TEST_P(BlockFetchTest, ChunkBoundariesMatchTheRowWay) {
    COURIER_DB_TEST();
    for (const int rows : {0, 1, 99, 100, 101, 199, 200, 201}) {
        SCOPED_TRACE(rows);
        const std::string fixed = fmt::format("fixed{}", rows);
        make_fixed(fixed, rows);
        expect_same_as_rows(fmt::format("SELECT n, f, b, ts FROM {} ORDER BY n", fixed), {},
                            FetchPath::Block);
        // With text and decimals: blocks where the driver can read a long cell again.
        const std::string mixed = fmt::format("mixed{}", rows);
        make_fixed(mixed, rows);
        db().exec(fmt::format("ALTER TABLE {} ADD COLUMN s VARCHAR(40)", mixed));
        db().exec(fmt::format("ALTER TABLE {} ADD COLUMN d DECIMAL(12,2)", mixed));
        db().exec(fmt::format("UPDATE {} SET s = 'row ' || n, d = n * 1.25 WHERE n % 5 <> 1",
                              mixed));
        expect_same_as_rows(fmt::format("SELECT n, s, d, f, b, ts FROM {} ORDER BY n", mixed), {},
                            sqlite() ? FetchPath::Row : FetchPath::Block);
    }
}

TEST_P(BlockFetchTest, ConversionFailureInsideABlockEndsTheRequestAfterEarlierChunks) {
    COURIER_DB_TEST();
    make_fixed("t", 250);
    db().exec(sqlite() ? "UPDATE t SET f = 9e999 WHERE n = 150"
                       : "UPDATE t SET f = 'Infinity' WHERE n = 150");
    const std::string sql = "SELECT n, f FROM t ORDER BY n";
    expect_same_as_rows(sql, {}, FetchPath::Block);
    const Outcome block = run(sql, {});
    EXPECT_EQ(block.lines.size(), 1u) << "the first 100 rows, then the failure";
    EXPECT_FALSE(block.failure.empty());
}

// Results the block way must leave to the row way, and long cells it reads again.
TEST_P(BlockFetchTest, FallbacksAndLongCellsGiveTheRowWayReplies) {
    COURIER_DB_TEST();
    // Text longer than the size the driver reports for its column (SQLite keeps what it
    // is given whatever the declared size; PostgreSQL reports 8190 for text), with
    // characters outside the basic plane across the bound element's end.
    const std::string long_text = [] {
        std::string s;
        for (int i = 0; i < 700; ++i) s += i % 50 == 0 ? "\xF0\x9F\x98\x80" : "\xC3\xA9x";
        return s;
    }();
    db().exec(sqlite() ? "CREATE TABLE longtext (n INTEGER, s VARCHAR(5))"
                       : "CREATE TABLE longtext (n INTEGER, s TEXT)");
    std::string insert = "INSERT INTO longtext VALUES ";
    for (int n = 1; n <= 230; ++n) {
        const std::string value = n % 3 == 0   ? "'" + long_text + std::to_string(n) + "'"
                                  : n % 3 == 1 ? fmt::format("'short{}'", n)
                                               : std::string("NULL");
        insert += fmt::format("{}({}, {})", n > 1 ? ", " : "", n, value);
    }
    db().exec(insert);
    // Decimals longer than their bound element (PostgreSQL numeric without precision).
    db().exec(sqlite() ? "CREATE TABLE longdec (n INTEGER, d DECIMAL(10,2))"
                       : "CREATE TABLE longdec (n INTEGER, d NUMERIC)");
    db().exec("INSERT INTO longdec VALUES (1, 12.5), (2, NULL)");
    db().exec(fmt::format("INSERT INTO longdec VALUES (3, {}.{})", std::string(90, '7'),
                          std::string(40, '1')));
    db().exec(sqlite() ? "CREATE TABLE bin (n INTEGER, v BLOB)"
                       : "CREATE TABLE bin (n INTEGER, v BYTEA)");
    db().exec("INSERT INTO bin VALUES (1, NULL), (2, NULL)");
    make_fixed("fixed", 120);

    auto refusing = [](std::string attribute) {
        FetchOptions o;
        o.accept_attribute = [attribute](std::string_view name) { return name != attribute; };
        return o;
    };
    struct Case {
        const char* what;
        std::string sql;
        FetchOptions options;
        FetchPath sqlite_path;
        FetchPath pg_path;
    };
    const Case cases[] = {
        // SQLite cannot read a cell of a block again, so text is never bound there.
        {"text longer than reported", "SELECT n, s FROM longtext ORDER BY n", {}, FetchPath::Row,
         FetchPath::Block},
        {"long decimal", "SELECT n, d FROM longdec ORDER BY n", {}, FetchPath::Row,
         FetchPath::Block},
        {"binary column", "SELECT n, v FROM bin ORDER BY n", {}, FetchPath::Row, FetchPath::Row},
        {"row array size refused", "SELECT n, f, b, ts FROM fixed ORDER BY n",
         refusing("SQL_ATTR_ROW_ARRAY_SIZE"), FetchPath::Row, FetchPath::Row},
        {"bind type refused", "SELECT n, f, b, ts FROM fixed ORDER BY n",
         refusing("SQL_ATTR_ROW_BIND_TYPE"), FetchPath::Row, FetchPath::Row},
        {"rows-fetched pointer refused", "SELECT n, f, b, ts FROM fixed ORDER BY n",
         refusing("SQL_ATTR_ROWS_FETCHED_PTR"), FetchPath::Row, FetchPath::Row},
        {"row status pointer refused", "SELECT n, f, b, ts FROM fixed ORDER BY n",
         refusing("SQL_ATTR_ROW_STATUS_PTR"), FetchPath::Row, FetchPath::Row},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_same_as_rows(c.sql, c.options, sqlite() ? c.sqlite_path : c.pg_path);
    }
}

INSTANTIATE_TEST_SUITE_P(Db, BlockFetchTest, test::all_flavours(), test::FlavourName());

}  // namespace
}  // namespace courier
