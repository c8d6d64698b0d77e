/*
 * Tests the database layer from its text helpers up to live queries. The first tests need no
 * database: they check decimal formatting, connection strings and the JSON escaping of UTF-16
 * text. The DatabaseTest cases run once for each database flavour, where db() prepares tables and
 * reads results back while DatabaseConnections, given a map from id to config, supplies the
 * connection under test. Queries there go through execute, then one fetch per row followed by
 * write_row, and the JSON text is compared exactly.
 */
#include "service/database.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <vector>

#include "db_fixtures.h"
#include "service/decimal_text.h"
#include "service/json_text.h"
#include "service/logging_config.h"

namespace courier {
namespace {

using test::DbFlavour;
using test::DbTest;

// Plain notation is kept while the exponent of the last digit is not positive and the first digit
// is no further right than the sixth decimal place. So 0.0000050 stays plain, as its 5 is in the
// sixth place, but 0.0000005 becomes 5E-7, and 123E1 becomes 1.23E+3. Trailing zeros are kept
// because they carry the scale.
TEST(DecimalText, ScientificString) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"123", "123"},
        {"-123", "-123"},
        {"+5", "5"},
        {"12.50", "12.50"},
        {"-0.0100", "-0.0100"},
        {"12.3", "12.3"},
        {"0.00123", "0.00123"},
        {"0.000005", "0.000005"},
        {"0.0000050", "0.0000050"},
        {"0.0000005", "5E-7"},
        {"0.0000000123", "1.23E-8"},
        {"-0.000000000123", "-1.23E-10"},
        {"0", "0"},
        {"0.00", "0.00"},
        {"-0", "-0"},
        {"000123.40", "123.40"},
        {".5", "0.5"},
        {"5.", "5"},
        {"123E1", "1.23E+3"},
        {"123E3", "1.23E+5"},
        {"1.23E+3", "1.23E+3"},
        {"1E3", "1E+3"},
        {"0E+2", "0E+2"},
        {"0E-10", "0E-10"},
        {"123e-12", "1.23E-10"},
        {"100.00", "100.00"},
        {"99999999999999999999999999999999999999", "99999999999999999999999999999999999999"},
        {"NaN", "NaN"},
        {"-Infinity", "-Infinity"},
        {"infinity", "Infinity"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_scientific_string(c.in), c.out) << "input " << c.in;
}

TEST(DecimalText, RejectsWhatIsNotANumberAndLeavesOutputAlone) {
    for (const char* bad : {"", "-", ".", "1.2.3", "abc", "1e", "1e+", "12a", " 1", "1 ", "--1"}) {
        // The starting text makes a partial append visible: a rejected input must leave exactly
        // "x".
        std::string out = "x";
        EXPECT_THROW(append_scientific_string(out, bad), DecimalFormatError)
            << "input '" << bad << "'";
        EXPECT_EQ(out, "x");
    }
}

TEST(ConnectionString, ValuesThatCouldAddAttributesAreBraced) {
    struct Case {
        std::optional<std::string> in;
        std::string out;
    };
    // A semicolon, a brace or an outer space causes bracing, while "=" or an inner space does not.
    // Inside braces each "}" is doubled, so "{x}" becomes "{", "{x", "}}", "}". Absent and empty
    // values both give an empty text.
    const Case cases[] = {
        {std::nullopt, ""},
        {"", ""},
        {"db.example.local", "db.example.local"},
        {"p@ss=word", "p@ss=word"},
        {"pw;UID=sa", "{pw;UID=sa}"},
        {"a}b", "{a}}b}"},
        {"{x}", "{{x}}}"},
        {" lead", "{ lead}"},
        {"trail ", "{trail }"},
        {"in side", "in side"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(odbc_attribute_value(c.in), c.out) << c.in.value_or("<absent>");
}

TEST(ConnectionString, FollowsTheTemplate) {
    DbConfig full{"1", "db-host", "sa", "secret", "sales"};
    // Absent fields keep their attribute name with an empty value, so the template has the same
    // attributes for each config. The semicolon in the password puts it in braces, which keeps
    // Trusted_Connection part of the value.
    DbConfig sparse{"2", std::nullopt, std::nullopt, "pw;Trusted_Connection=yes", std::nullopt};
    DatabaseConnections connections({{1, full}, {2, sparse}});
    EXPECT_EQ(connections._get_dns(1),
              "DRIVER={SQL Server};SERVER=db-host;PORT=1433;DATABASE=sales;UID=sa;PWD=secret");
    EXPECT_EQ(
        connections._get_dns(2),
        "DRIVER={SQL Server};SERVER=;PORT=1433;DATABASE=;UID=;PWD={pw;Trusted_Connection=yes}");
    EXPECT_TRUE(connections.has_agent(2));
    EXPECT_FALSE(connections.has_agent(3));
}

// JSON built straight from UTF-16 must equal, byte for byte, what the UTF-8 writer gives for the
// same text. The samples cover one to four byte characters, control characters and the highest
// code point, which needs a surrogate pair.
TEST(WideText, JsonEscapingMatchesTheUtf8Writer) {
    const std::string samples[] = {"plain",
                                   "quote \" backslash \\ slash /",
                                   "\b\f\n\r\t\x01\x1f\x7f",
                                   "é 中 😀 \xf4\x8f\xbf\xbf",
                                   "",
                                   "mixed é\n😀end"};
    for (const auto& s : samples) {
        std::string expected;
        json::append_string(expected, s);
        std::string got;
        append_json_utf16(got, utf8_to_utf16(s));
        EXPECT_EQ(got, expected);
        EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(s)), s);
    }
    // Half a surrogate pair has no UTF-8 form, so it must come out as an escape. It is built by
    // hand because valid UTF-8 input cannot produce it.
    std::string lone;
    append_json_utf16(lone, std::u16string(1, char16_t(0xd800)));
    EXPECT_EQ(lone, "\"\\ud800\"");
}

// Collects the warning lines of "db_manager".
class LogCapture {
  public:
    // The handler keeps a pointer to this object, so the object must stay at its address until the
    // handler is removed; the mutex member already rules out copying. The record's texts are
    // copied into strings so that they outlive the call.
    LogCapture() {
        id_ = logging::add_handler([this](const logging::Record& r, const std::string&) {
            std::lock_guard lock(mutex_);
            lines_.push_back({r.level, std::string(r.logger), std::string(r.message)});
        });
    }
    // Runs before the members are destroyed, so the handler is unregistered while the mutex and
    // the list still exist.
    ~LogCapture() { logging::remove_handler(id_); }
    struct Line {
        logging::Level level;
        std::string logger;
        std::string message;
    };
    // Returns copies made under the lock, so the caller can inspect them while further lines
    // arrive.
    std::vector<Line> lines(std::string_view logger) {
        std::lock_guard lock(mutex_);
        std::vector<Line> out;
        for (const auto& l : lines_)
            if (l.logger == logger) out.push_back(l);
        return out;
    }

  private:
    int id_;
    std::mutex mutex_;
    std::vector<Line> lines_;
};

// Adds nothing to DbTest; it gives these tests a suite name of their own for the instantiation at
// the end.
class DatabaseTest : public DbTest {};

TEST_P(DatabaseTest, UnconfiguredIdGivesNoConnectionAndNoLogLine) {
    COURIER_DB_TEST();
    LogCapture log;
    // Only id 1 is configured. Asking for id 2 is a normal answer of "no connection", not a
    // failure, so no warning may be logged.
    DatabaseConnections connections({{1, db().config()}});
    EXPECT_FALSE(connections.get_connection(2).has_value());
    EXPECT_TRUE(log.lines("db_manager").empty());
}

TEST_P(DatabaseTest, ConnectionFailuresAreLoggedWithSqlstateAndDriverText) {
    COURIER_DB_TEST();
    std::vector<DbConfig> bad;
    // SQLite has no server or login that could refuse, so its failure is a file in a folder that
    // does not exist.
    if (db().is_sqlite()) {
        DbConfig c = db().config();
        c.database = "/nonexistent-folder/for/sure/test.db";
        bad.push_back(c);
    } else {
        DbConfig wrong_password = db().config();
        wrong_password.password = "not-the-password";
        DbConfig closed_port = db().config();
        closed_port.host = "127.0.0.2";  // the cluster listens on 127.0.0.1 only
        bad = {wrong_password, closed_port};
    }
    for (const auto& config : bad) {
        // A new capture for each config keeps the count at exactly one line per failed attempt.
        LogCapture log;
        DatabaseConnections connections({{7, config}});
        EXPECT_FALSE(connections.get_connection(7).has_value());
        const auto lines = log.lines("db_manager");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, logging::Level::Warning);
        EXPECT_TRUE(lines[0].message.starts_with("Error connecting to db [")) << lines[0].message;
        if (!db().is_sqlite()) {
            // A refused login and an unreachable host must both show SQLSTATE 08001, the standard
            // code for a connection that could not be established. The next check keeps the
            // password that was tried out of the log.
            EXPECT_NE(lines[0].message.find("[08001]"), std::string::npos) << lines[0].message;
            EXPECT_EQ(lines[0].message.find("not-the-password"), std::string::npos);
        }
    }
}

TEST_P(DatabaseTest, BracedValueCannotAddAttributes) {
    COURIER_DB_TEST();
    if (db().is_sqlite()) {
        // This driver does not read braces at all: the value is refused, never split.
        DbConfig c = db().config();
        const std::string real = *c.database;
        c.database = real + ";Timeout=1";
        DatabaseConnections connections({{1, c}});
        EXPECT_FALSE(connections.get_connection(1).has_value());
        return;
    }
    // Unbraced, the driver would take the second PWD and log in.
    DbConfig c = db().config();
    // If the real password were "x", the value would be "wrong;PWD=x". Braced, all of it is one
    // password that the server refuses.
    c.password = "wrong;PWD=" + *db().config().password;
    DatabaseConnections connections({{1, c}});
    EXPECT_FALSE(connections.get_connection(1).has_value());
}

TEST_P(DatabaseTest, WorkIsRolledBackUnlessCommitted) {
    COURIER_DB_TEST();
    db().exec("CREATE TABLE t (a INTEGER)");
    DatabaseConnections connections({{1, db().config()}});
    {
        auto c = connections.get_connection(1);
        ASSERT_TRUE(c.has_value());
        // Declared after the connection it uses, so it is destroyed first and can still roll back
        // at the end of the block.
        Transaction tx(*c);
        c->execute("INSERT INTO t VALUES (1)", nlohmann::json::array());
    }
    // Read through db() after the block has ended, so the count shows what was really stored and
    // not what the transaction saw.
    EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM t"), "0");
    {
        auto c = connections.get_connection(1);
        ASSERT_TRUE(c.has_value());
        Transaction tx(*c);
        c->execute("INSERT INTO t VALUES (?)", nlohmann::json::array({2}));
        tx.commit();
    }
    // Expects the value 2, which shows that the commit kept the second insert and did not bring
    // the first one back.
    EXPECT_EQ(db().scalar("SELECT a FROM t"), "2");
}

TEST_P(DatabaseTest, ErrorsCarrySqlstateAndText) {
    COURIER_DB_TEST();
    DatabaseConnections connections({{1, db().config()}});
    auto c = connections.get_connection(1);
    ASSERT_TRUE(c.has_value());
    try {
        c->execute("SELEKT 1", nlohmann::json::array());
        // FAIL records the failure and returns; it throws nothing, so the catch below cannot hide
        // it.
        FAIL() << "no error";
    } catch (const DatabaseError& e) {
        // A SQLSTATE has five characters. The message repeats it in brackets before the driver's
        // text, which has to name the offending word so that a log reader can find the statement.
        EXPECT_EQ(e.sqlstate().size(), 5u);
        EXPECT_TRUE(std::string(e.what()).starts_with("[" + e.sqlstate() + "] ")) << e.what();
        EXPECT_NE(std::string(e.what()).find("SELEKT"), std::string::npos) << e.what();
    }
}

TEST_P(DatabaseTest, LongTextIsReadWhole) {
    COURIER_DB_TEST();
    db().exec("CREATE TABLE t (s VARCHAR(20))");
    // Longer than the declared size and than the first read buffer.
    std::string long_text;
    // Gives 1500 times "ab" and 1500 times "é": 4500 characters but 6000 bytes in UTF-8, so a
    // length counted in the wrong unit would cut or pad the result.
    for (int i = 0; i < 3000; ++i) long_text += i % 2 ? "é" : "ab";
    DatabaseConnections connections({{1, db().config()}});
    auto c = connections.get_connection(1);
    ASSERT_TRUE(c.has_value());
    // PostgreSQL needs the cast to give the parameter a definite text type; SQLite takes the type
    // from the bound value.
    c->execute(db().is_sqlite() ? "SELECT ? AS s" : "SELECT CAST(? AS TEXT) AS s",
               nlohmann::json::array({long_text}));
    ASSERT_TRUE(c->fetch());
    json::Writer w;
    c->write_row(w);
    EXPECT_EQ(w.str(), "[" + json::quote(long_text) + "]");
    EXPECT_FALSE(c->fetch());
}

// Text and decimal cells are bound where the driver allows it and read again whole when
// they do not fit their element: every length around the element's size (512 UTF-16
// units, 64 characters), with a pair of UTF-16 units across its end, must come out
// whole, on both ways of reading rows, also when an unbound column follows.
TEST_P(DatabaseTest, TextAndDecimalCellsOfAnyLengthAreReadWhole) {
    COURIER_DB_TEST();
    const bool lite = db().is_sqlite();
    const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
    // Builds a text of exactly the given number of UTF-16 units. The emoji goes in only if both
    // its units fit, and moves the count on by two. Letters of one and two UTF-8 bytes are mixed
    // so that byte and unit counts differ.
    auto text_of = [&](std::size_t units, std::size_t pair_at) {
        std::string s;
        for (std::size_t u = 0; u < units;) {
            if (u == pair_at && u + 2 <= units) {
                s += emoji;
                u += 2;
            } else {
                s += u % 7 == 3 ? "\xC3\xA9" : "a";  // é is one unit
                ++u;
            }
        }
        return s;
    };
    struct TextCase {
        std::size_t units;
        std::size_t pair_at;  // SIZE_MAX: no pair
    };
    // Units are counted from 0, so an element of 512 ends after unit 511. {512, 510} puts the pair
    // just inside the end, while {513, 511} splits it across units 511 and 512. {1025, 1023} does
    // the same at twice the size.
    const TextCase texts[] = {{0, SIZE_MAX},   {1, SIZE_MAX},   {511, SIZE_MAX}, {512, SIZE_MAX},
                              {513, SIZE_MAX}, {512, 510},      {513, 511},      {514, 511},
                              {1025, 1023},    {70000, 40000}};
    // SQLite keeps a long number in a DECIMAL column as a double: long decimals only on
    // PostgreSQL (NUMERIC without precision gives every digit).
    std::vector<std::string> decimals = {"12.5", "-0.01"};
    // The value named digits is the length of the whole text with its point: 65 gives 62 sevens
    // plus ".25". The lengths thus lie just below, at and above 64 characters.
    if (!lite)
        for (const std::size_t digits : {62u, 63u, 64u, 65u, 130u})
            decimals.push_back(std::string(digits - 3, '7') + ".25");

    db().exec(lite ? "CREATE TABLE c (k INTEGER, s VARCHAR(5), d DECIMAL(12,2), b BLOB)"
                   : "CREATE TABLE c (k INTEGER, s TEXT, d NUMERIC, b BYTEA)");
    std::vector<std::string> rows;  // expected, without the binary column
    int k = 0;
    for (const auto& t : texts) {
        ++k;
        const std::string text = text_of(t.units, t.pair_at);
        // Cycles through the decimals, so long and short numbers meet texts of different lengths
        // in one row.
        const std::string& decimal = decimals[static_cast<std::size_t>(k) % decimals.size()];
        db().exec(fmt::format("INSERT INTO c VALUES ({}, '{}', {}, NULL)", k, text, decimal));
        std::string d;
        append_scientific_string(d, decimal);
        // The closing bracket is left off because it depends on the query: the reading loop adds
        // either "]" or ", null]". Decimals are expected as JSON strings, which keeps each digit.
        rows.push_back(fmt::format("[{}, {}, \"{}\"", k, json::quote(text), d));
    }
    // Repeats each decimal beside a NULL text, so a row without text must not show text left from
    // an earlier row.
    for (const auto& decimal : decimals) {
        ++k;
        db().exec(fmt::format("INSERT INTO c VALUES ({}, NULL, {}, NULL)", k, decimal));
        std::string d;
        append_scientific_string(d, decimal);
        rows.push_back(fmt::format("[{}, null, \"{}\"", k, d));
    }

    // There are at most 17 rows (10 texts and 7 decimals), so 100 lets them share a block, while 1
    // makes each row a block of its own.
    for (const std::size_t block_rows : {std::size_t{100}, std::size_t{1}}) {
        for (const bool binary_after : {false, true}) {
            SCOPED_TRACE(fmt::format("block_rows {}, binary column after: {}", block_rows,
                                     binary_after));
            DatabaseConnections connections({{1, db().config()}});
            FetchOptions options;
            options.block_rows = block_rows;
            // Set before get_connection, so that the connection taken next works with this block
            // size.
            connections.set_fetch_options(options);
            auto c = connections.get_connection(1);
            ASSERT_TRUE(c.has_value());
            c->execute(binary_after ? "SELECT k, s, d, b FROM c ORDER BY k"
                                    : "SELECT k, s, d FROM c ORDER BY k",
                       nlohmann::json::array());
            for (const auto& row : rows) {
                ASSERT_TRUE(c->fetch());
                json::Writer w;
                c->write_row(w);
                EXPECT_EQ(w.str(), row + (binary_after ? ", null]" : "]"));
            }
            EXPECT_FALSE(c->fetch());
        }
    }
}

// Bound columns and the others read one by one: NULLs and values must
// land in their own row and column whichever way a column is read.
TEST_P(DatabaseTest, MixedColumnsKeepEveryValueInItsPlace) {
    COURIER_DB_TEST();
    const bool lite = db().is_sqlite();
    // The column types differ by flavour, but the rows inserted below are the same for both.
    db().exec(std::string("CREATE TABLE m (k INTEGER, n INTEGER, s VARCHAR(20), d ") +
              (lite ? "DATETIME" : "TIMESTAMP") + ", f " + (lite ? "REAL" : "DOUBLE PRECISION") +
              ", b " + (lite ? "BIT" : "SMALLINT") + ", s2 VARCHAR(20))");
    db().exec("INSERT INTO m VALUES (1, 1, 'a', '2024-01-02 03:04:05', 0.5, 1, 'x')");
    db().exec("INSERT INTO m VALUES (2, NULL, NULL, NULL, NULL, NULL, NULL)");
    db().exec("INSERT INTO m VALUES (3, 3, 'c', '2024-01-02 03:04:05.25', -2.0, 0, NULL)");
    db().exec("INSERT INTO m VALUES (4, NULL, 'd', NULL, 0.00001, NULL, 'y')");
    // SQLite's BIT column is written as JSON true or false, PostgreSQL's SMALLINT as a number.
    const std::string one = lite ? "true" : "1";
    const std::string zero = lite ? "false" : "0";
    // Row 2 is NULL except for its key and follows a full row, so a value left over from row 1
    // would show. A fraction of a second is written with six digits (.25 becomes .250000) and left
    // out when zero. A whole float keeps its ".0", and 0.00001 becomes 1e-05.
    const std::vector<std::string> expected = {
        R"([1, 1, "a", "2024-01-02 03:04:05", 0.5, )" + one + R"(, "x"])",
        "[2, null, null, null, null, null, null]",
        R"([3, 3, "c", "2024-01-02 03:04:05.250000", -2.0, )" + zero + ", null]",
        R"([4, null, "d", null, 1e-05, null, "y"])",
    };
    DatabaseConnections connections({{1, db().config()}});
    for (const bool leading_only : {false, true}) {
        SCOPED_TRACE(leading_only ? "leading columns bound" : "all columns that can be bound");
        auto c = connections.get_connection(1);
        ASSERT_TRUE(c.has_value());
        // Chosen before execute, so it applies to the columns of this query. Both rounds expect
        // identical rows, because the way a column is read must not change the output.
        if (leading_only) c->bind_leading_columns_only();
        c->execute("SELECT k, n, s, d, f, b, s2 FROM m ORDER BY k", nlohmann::json::array());
        for (const auto& row : expected) {
            ASSERT_TRUE(c->fetch());
            json::Writer w;
            c->write_row(w);
            EXPECT_EQ(w.str(), row);
        }
        EXPECT_FALSE(c->fetch());
    }
}

// TEST_P bodies run only through an instantiation. This one creates each DatabaseTest case once
// per flavour, with FlavourName supplying the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Db, DatabaseTest, test::all_flavours(), test::FlavourName());

}  // namespace
}  // namespace courier
