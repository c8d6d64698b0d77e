// Reading the rows of one result and writing their values as JSON text. Part of the
// database module (it brings in sql.h): Connection owns one reader per executed statement.
//
// Two ways to read rows, chosen once per result before its first fetch:
// - in blocks: every column is bound to an array of `FetchOptions::block_rows` elements
//   (column-wise), so that one SQLFetch delivers a whole block; rows are then handed out
//   one at a time from the arrays. Text and decimal cells longer than their bound element
//   are read again in full with SQLGetData after positioning on their row, so only
//   drivers that allow that (SQL_GD_BLOCK, SQL_GD_BOUND, SQL_POS_POSITION) get text and
//   decimal columns bound this way;
// - row by row: one SQLFetch per row; fixed-size columns bound, and text and decimal
//   columns too where the driver lets SQLGetData read a bound column again
//   (SQL_GD_BOUND); the others read with SQLGetData. Used for everything the block way
//   cannot read safely.
// Both give the same text for every value.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/database.h"
#include "service/odbc_call.h"

namespace courier {

enum class Kind { Integer, Float, Bit, Decimal, Timestamp, Text, ByteString, Date, Time, Other };

// What the reader needs to know about the connection's driver.
struct DriverAbilities {
    SQLUINTEGER getdata_extensions = 0;  // SQL_GETDATA_EXTENSIONS
    SQLUINTEGER pos_operations = 0;      // SQL_POS_OPERATIONS
};

// Reads a whole value in pieces. `get(place, room_bytes, &indicator)` is one SQLGetData of
// the value into `place`; long values arrive in pieces (SQLSTATE 01004). Returns the
// number of characters now at the start of `buf`, or nullopt for NULL. A piece is never
// taken as longer than the room it was given, whatever length the driver reports.
template <typename Char, typename Get>
std::optional<std::size_t> read_pieces(std::basic_string<Char>& buf, Get&& get) {
    if (buf.size() < 2) buf.resize(2);
    std::size_t got = 0;
    for (;;) {
        const std::size_t room = buf.size() - got;  // characters, terminator included
        SQLLEN ind = 0;
        const SQLRETURN rc =
            get(buf.data() + got, static_cast<SQLLEN>(room * sizeof(Char)), &ind);
        if (rc == SQL_NO_DATA) return got;
        if (ind == SQL_NULL_DATA) return std::nullopt;
        const std::size_t fits = room - 1;
        if (rc == SQL_SUCCESS_WITH_INFO &&
            (ind == SQL_NO_TOTAL ||
             (ind >= 0 && static_cast<std::size_t>(ind) / sizeof(Char) > fits))) {
            got += fits;
            const std::size_t rest =
                ind == SQL_NO_TOTAL ? buf.size() : static_cast<std::size_t>(ind) / sizeof(Char) - fits;
            buf.resize(std::max(buf.size() * 2, got + rest + 1));
            continue;
        }
        // The last piece. A length that the room could not hold (or no length at all)
        // is not believed: the piece then ends at its terminator, within the room.
        if (ind >= 0 && static_cast<std::size_t>(ind) / sizeof(Char) <= fits)
            return got + static_cast<std::size_t>(ind) / sizeof(Char);
        std::size_t piece = 0;
        const Char* p = buf.data() + got;
        while (piece < fits && p[piece] != Char{}) ++piece;
        return got + piece;
    }
}

class ResultReader {
  public:
    ResultReader(SQLHSTMT stmt, DriverAbilities driver, bool bind_leading_only,
                 std::shared_ptr<const FetchOptions> options);
    ~ResultReader();
    ResultReader(const ResultReader&) = delete;
    ResultReader& operator=(const ResultReader&) = delete;

    std::size_t column_count();
    std::vector<std::string> column_names();
    // Moves to the next row; false after the last one. Throws DatabaseError.
    bool fetch();
    // Appends the current row as a JSON array. Throws DatabaseError, or
    // UnsupportedValueError for a value without a JSON form.
    void write_row(std::string& out);

    struct Column;

  private:
    void describe();
    // Empty when the result can be read in blocks, else why not.
    std::string block_refusal() const;
    bool set_block_attributes();
    void undo_block_attributes();
    bool bind_blocks();
    void bind_row_columns();
    bool fetch_row();
    bool fetch_block_row();

    void write_value(std::string& out, SQLUSMALLINT index, const Column& c);
    void write_block_value(std::string& out, SQLUSMALLINT index, const Column& c);
    void write_bound_cell(std::string& out, SQLUSMALLINT index, const Column& c);
    template <typename T>
    bool get_fixed(SQLUSMALLINT col, SQLSMALLINT c_type, T& value);
    std::optional<std::size_t> get_wide(SQLUSMALLINT col);
    std::optional<std::size_t> get_char(SQLUSMALLINT col);
    void position_on_current_row();
    void write_decimal(std::string& out, std::string_view digits);

    SQLHSTMT stmt_;
    DriverAbilities driver_;
    bool bind_leading_only_;
    std::shared_ptr<const FetchOptions> options_;
    bool described_ = false;
    std::vector<Column> columns_;
    // Buffers reused for every value read with SQLGetData.
    std::u16string wbuf_ = std::u16string(512, u'\0');
    std::string cbuf_ = std::string(128, '\0');

    // The block way: the rowset's size, how many rows the last fetch delivered, their
    // status, the row handed out now and the row the cursor is positioned on.
    std::size_t block_rows_ = 0;  // 0: rows are read one at a time
    SQLULEN fetched_ = 0;
    std::vector<SQLUSMALLINT> status_;
    std::size_t row_ = 0;
    std::size_t positioned_ = SIZE_MAX;
    bool block_done_ = false;
    // A row of the current block that the driver marked as failed, and its error.
    std::size_t error_row_ = SIZE_MAX;
    std::optional<DatabaseError> row_error_;
};

}  // namespace courier
