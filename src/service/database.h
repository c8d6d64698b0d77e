// ODBC connections to the data sources' databases: one connection per request, opened
// from the data source's record with the fixed connection-string template, 10-second
// login time-out, manual commit. ODBC types stay in database.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "service/config.h"
#include "service/json_text.h"

namespace courier {

// An error reported by the driver manager or the driver. what() is
// "[SQLSTATE] driver text", several diagnostic records joined by " | ".
class DatabaseError : public std::runtime_error {
  public:
    DatabaseError(std::string sqlstate, std::string driver_text);
    // SQLSTATE of the first diagnostic record ("HY000" when the driver gave none).
    const std::string& sqlstate() const { return sqlstate_; }
    const std::string& driver_text() const { return driver_text_; }

  private:
    std::string sqlstate_;
    std::string driver_text_;
};

// A value of a result that has no JSON form (byte strings, a date without a time of
// day, a time without a date, types this agent does not know).
class UnsupportedValueError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A connection-string attribute value written so that it can add no attributes: values
// holding ';', '{', '}' or starting/ending with white space are put in braces with each
// '}' doubled. An absent value is written empty (the driver's default applies).
std::string odbc_attribute_value(const std::optional<std::string>& value);

// How the rows of a result are read from the driver: in blocks of bound column arrays,
// or one row per driver call.
enum class FetchPath { Block, Row };

struct FetchOptions {
    // Rows per driver call for results that can be read in blocks; 1 reads every result
    // row by row. A divisor of the rows of a reply keeps a block from reading ahead of the
    // reply being filled.
    std::size_t block_rows = 100;
    // Seams for tests. `accept_attribute` is asked before each statement attribute that a
    // block fetch sets ("SQL_ATTR_ROW_ARRAY_SIZE", "SQL_ATTR_ROW_BIND_TYPE",
    // "SQL_ATTR_ROWS_FETCHED_PTR", "SQL_ATTR_ROW_STATUS_PTR"); false makes the driver
    // appear to refuse it. `on_path` hears, once per result, which way its rows are read
    // and, for the row way, why.
    std::function<bool(std::string_view attribute)> accept_attribute;
    std::function<void(FetchPath path, std::string_view reason)> on_path;
};

// One open connection in manual-commit mode. Closing (destruction) rolls back whatever
// was not committed, then disconnects.
class Connection {
  public:
    struct Impl;
    explicit Connection(std::unique_ptr<Impl> impl);
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    // Runs `sql`; `params` (a JSON array, possibly empty) is bound in order to the
    // statement's markers. Throws DatabaseError.
    void execute(std::string_view sql, const nlohmann::json& params);
    // Number of columns of the current result (0: the statement yields no rows).
    std::size_t column_count();
    // Column names as the driver reports them, UTF-8.
    std::vector<std::string> column_names();
    // Moves to the next row; false after the last one.
    bool fetch();
    // Writes the current row's values as a JSON array into `out`. Throws DatabaseError,
    // or UnsupportedValueError for a value without a JSON form.
    void write_row(json::Writer& out);
    // Results are read in blocks of bound column arrays where the driver and the
    // result's columns allow it (FetchOptions), else row by row. Row by row, fixed-size
    // columns (integers, floats, bits, date-times) are bound, and text and decimals too
    // where the driver can read a bound column again, so that each fetch delivers them at
    // once: all of them where the driver can read unbound columns in any place, otherwise
    // only those before the first other column. This forces the second way (tests); it
    // applies from the next execute().
    void bind_leading_columns_only();

    void commit();
    void rollback();
    // Rolls back and disconnects now; safe to call twice.
    void close();

  private:
    std::unique_ptr<Impl> impl_;
};

// Rolls the connection's work back at scope exit unless commit() was called.
class Transaction {
  public:
    explicit Transaction(Connection& connection) : connection_(connection) {}
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

  private:
    Connection& connection_;
    bool done_ = false;
};

class DatabaseConnections {
  public:
    explicit DatabaseConnections(DbConfigs configs);
    ~DatabaseConnections();
    DatabaseConnections(const DatabaseConnections&) = delete;
    DatabaseConnections& operator=(const DatabaseConnections&) = delete;

    // How the connections opened from now on read rows (default: blocks of 100).
    void set_fetch_options(FetchOptions options);

    bool has_agent(std::int64_t agent_id) const;
    // An open connection; nullopt when the id is not configured, or when opening fails
    // (then logged as a warning with the driver's diagnostics).
    std::optional<Connection> get_connection(std::int64_t agent_id);
    // The same, but a failure to open throws DatabaseError with the driver's diagnostics
    // (std::out_of_range for an id that is not configured); nothing is logged.
    Connection open_connection(std::int64_t agent_id);
    // Names of the ODBC drivers the driver manager knows. Throws DatabaseError.
    std::vector<std::string> installed_drivers();
    // The connection string of that data source. Precondition: has_agent(agent_id).
    std::string _get_dns(std::int64_t agent_id) const;

    static constexpr long LOGIN_TIMEOUT_SECONDS = 10;

    struct Env;

  private:
    const DbConfig* find(std::int64_t agent_id) const;

    DbConfigs configs_;
    std::shared_ptr<Env> env_;
    std::shared_ptr<const FetchOptions> fetch_options_ = std::make_shared<const FetchOptions>();
};

// UTF-16 (ODBC wide characters) and UTF-8; unpaired surrogates become U+FFFD.
std::u16string utf8_to_utf16(std::string_view utf8);
std::string utf16_to_utf8(std::u16string_view utf16);
// Appends a JSON string of UTF-16 text by the agent's JSON text rules (ASCII only,
// other code units as lowercase \u escapes, lone surrogates included).
void append_json_utf16(std::string& out, std::u16string_view text);

}  // namespace courier
