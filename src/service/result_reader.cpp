#include "service/result_reader.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <utility>

#include "service/decimal_text.h"
#include "service/json_text.h"

namespace courier {

using odbc::check;
using odbc::wide;

namespace {

Kind kind_of(SQLSMALLINT type) {
    switch (type) {
        case SQL_BIT:
            return Kind::Bit;
        case SQL_TINYINT:
        case SQL_SMALLINT:
        case SQL_INTEGER:
        case SQL_BIGINT:
            return Kind::Integer;
        case SQL_REAL:
        case SQL_FLOAT:
        case SQL_DOUBLE:
            return Kind::Float;
        case SQL_DECIMAL:
        case SQL_NUMERIC:
            return Kind::Decimal;
        case SQL_TYPE_TIMESTAMP:
        case SQL_TIMESTAMP:
            return Kind::Timestamp;
        case SQL_CHAR:
        case SQL_VARCHAR:
        case SQL_LONGVARCHAR:
        case SQL_WCHAR:
        case SQL_WVARCHAR:
        case SQL_WLONGVARCHAR:
        case SQL_GUID:
        case -152:  // SQL Server xml
            return Kind::Text;
        case SQL_BINARY:
        case SQL_VARBINARY:
        case SQL_LONGVARBINARY:
            return Kind::ByteString;
        case SQL_TYPE_DATE:
        case SQL_DATE:
            return Kind::Date;
        case SQL_TYPE_TIME:
        case SQL_TIME:
        case -154:  // SQL Server time(n)
            return Kind::Time;
        default:
            return Kind::Other;
    }
}

// Kinds whose values have a fixed size in C, so the driver can write them straight into
// a bound buffer at each fetch instead of being asked for them one by one.
bool fixed_size(Kind kind) {
    return kind == Kind::Integer || kind == Kind::Float || kind == Kind::Bit ||
           kind == Kind::Timestamp;
}

// Kinds of variable length that the block way binds as text.
bool variable_text(Kind kind) { return kind == Kind::Text || kind == Kind::Decimal; }

// Bound elements of text and decimal columns. A value longer than its element is read
// again with SQLGetData, so these only decide how often that happens, never a value.
constexpr std::size_t TEXT_UNITS_MAX = 512;    // UTF-16 code units, terminator excluded
constexpr std::size_t DECIMAL_CHARS_MAX = 64;  // digits, sign, point, exponent
// The bound arrays of one result stay below this; a wider result is read row by row.
constexpr std::size_t BLOCK_BYTES_MAX = 8 * 1024 * 1024;

void put_two(char* p, unsigned v) {
    p[0] = static_cast<char>('0' + (v / 10) % 10);
    p[1] = static_cast<char>('0' + v % 10);
}

// "YYYY-MM-DD HH:MM:SS", with ".ffffff" only when the microseconds are not zero.
void append_timestamp(std::string& out, const SQL_TIMESTAMP_STRUCT& ts) {
    char text[48];
    char* p = text;
    *p++ = '"';
    if (ts.year >= 0 && ts.year <= 9999) {  // every year a database stores, in place
        const auto year = static_cast<unsigned>(ts.year);
        put_two(p, year / 100);
        put_two(p + 2, year % 100);
        p += 4;
    } else {
        char year[16];
        const auto r = std::to_chars(year, year + sizeof year, static_cast<int>(ts.year));
        for (auto len = r.ptr - year; len < 4; ++len) *p++ = '0';
        p = std::copy(year, r.ptr, p);
    }
    *p++ = '-';
    put_two(p, ts.month);
    p[2] = '-';
    put_two(p + 3, ts.day);
    p[5] = ' ';
    put_two(p + 6, ts.hour);
    p[8] = ':';
    put_two(p + 9, ts.minute);
    p[11] = ':';
    put_two(p + 12, ts.second);
    p += 14;
    const unsigned micro = static_cast<unsigned>(ts.fraction / 1000);
    if (micro != 0) {
        *p++ = '.';
        put_two(p, micro / 10000);
        put_two(p + 2, (micro / 100) % 100);
        put_two(p + 4, micro % 100);
        p += 6;
    }
    *p++ = '"';
    out.append(text, p);
}

constexpr std::string_view NULL_TEXT = "null";

[[noreturn]] void no_json_form(const std::string& column, std::string_view what) {
    throw UnsupportedValueError(
        fmt::format("column '{}' holds {}, which has no JSON form", column, what));
}

SQLPOINTER as_pointer(std::uintptr_t value) { return reinterpret_cast<SQLPOINTER>(value); }

}  // namespace

struct ResultReader::Column {
    std::string name;
    SQLSMALLINT type = 0;
    SQLULEN size = 0;
    Kind kind = Kind::Other;
    // The row way: bound columns, filled at every fetch. Fixed-size values go to `value`,
    // text and decimal cells to the one element of `data` and `indicators`.
    bool bound = false;
    SQLLEN indicator = 0;
    union {
        SQLBIGINT integer;
        SQLDOUBLE real;
        unsigned char bit;
        SQL_TIMESTAMP_STRUCT timestamp;
    } value{};
    // The block way: one element per row of the block (`width` bytes each) and the
    // rows' length indicators. Words keep every element type aligned.
    std::size_t width = 0;
    std::vector<std::uint64_t> data;
    std::vector<SQLLEN> indicators;

    template <typename T>
    const T* elements() const {
        return reinterpret_cast<const T*>(data.data());
    }
    const unsigned char* element(std::size_t row) const {
        return reinterpret_cast<const unsigned char*>(data.data()) + row * width;
    }
};

ResultReader::ResultReader(SQLHSTMT stmt, DriverAbilities driver, bool bind_leading_only,
                           std::shared_ptr<const FetchOptions> options)
    : stmt_(stmt),
      driver_(driver),
      bind_leading_only_(bind_leading_only),
      options_(options ? std::move(options) : std::make_shared<const FetchOptions>()) {}

ResultReader::~ResultReader() = default;

std::size_t ResultReader::column_count() {
    describe();
    return columns_.size();
}

std::vector<std::string> ResultReader::column_names() {
    describe();
    std::vector<std::string> names;
    names.reserve(columns_.size());
    for (const auto& c : columns_) names.push_back(c.name);
    return names;
}

void ResultReader::describe() {
    if (described_) return;
    SQLSMALLINT count = 0;
    check(SQLNumResultCols(stmt_, &count), SQL_HANDLE_STMT, stmt_);
    columns_.clear();
    columns_.resize(static_cast<std::size_t>(std::max<SQLSMALLINT>(count, 0)));
    std::u16string name(128, u'\0');
    for (SQLUSMALLINT i = 1; i <= count; ++i) {
        SQLSMALLINT name_length = 0;
        Column& col = columns_[i - 1];
        SQLSMALLINT digits = 0;
        SQLSMALLINT nullable = 0;
        for (;;) {
            check(SQLDescribeColW(stmt_, i, wide(name), static_cast<SQLSMALLINT>(name.size()),
                                  &name_length, &col.type, &col.size, &digits, &nullable),
                  SQL_HANDLE_STMT, stmt_);
            if (name_length < static_cast<SQLSMALLINT>(name.size())) break;
            name.assign(static_cast<std::size_t>(name_length) + 1, u'\0');
        }
        col.name = utf16_to_utf8(std::u16string_view(
            name.data(), static_cast<std::size_t>(std::max<SQLSMALLINT>(name_length, 0))));
        col.kind = kind_of(col.type);
    }
    described_ = true;
    if (columns_.empty()) return;

    std::string reason = block_refusal();
    if (reason.empty() && !set_block_attributes())
        reason = "the driver refused the attributes of a block fetch";
    if (reason.empty() && !bind_blocks()) reason = "the driver refused to bind a column array";
    if (!reason.empty()) {
        block_rows_ = 0;
        bind_row_columns();
    }
    if (options_->on_path)
        options_->on_path(block_rows_ ? FetchPath::Block : FetchPath::Row, reason);
}

std::string ResultReader::block_refusal() const {
    const std::size_t rows = options_->block_rows;
    if (rows <= 1) return "block fetch is off";
    const bool long_cells_readable = (driver_.getdata_extensions & SQL_GD_BLOCK) &&
                                     (driver_.getdata_extensions & SQL_GD_BOUND) &&
                                     (driver_.pos_operations & SQL_POS_POSITION);
    std::size_t row_bytes = 0;
    for (const Column& c : columns_) {
        if (!fixed_size(c.kind) && !variable_text(c.kind))
            return fmt::format("column '{}' has a type that is read row by row", c.name);
        if (variable_text(c.kind) && !long_cells_readable)
            return fmt::format(
                "column '{}' holds text, and the driver cannot read a long cell of a block again",
                c.name);
        row_bytes += sizeof(SQL_TIMESTAMP_STRUCT) + sizeof(SQLLEN);
        if (c.kind == Kind::Text) row_bytes += (TEXT_UNITS_MAX + 1) * sizeof(SQLWCHAR);
        if (c.kind == Kind::Decimal) row_bytes += DECIMAL_CHARS_MAX + 1;
    }
    if (row_bytes * rows > BLOCK_BYTES_MAX) return "the result is too wide for block buffers";
    return {};
}

// Sets the rowset size and where the driver reports the rows fetched and their status.
// False, with the statement as before, when the driver refuses any of it.
bool ResultReader::set_block_attributes() {
    const std::size_t rows = options_->block_rows;
    status_.assign(rows, SQL_ROW_NOROW);
    auto set = [&](std::string_view name, SQLINTEGER attribute, SQLPOINTER value) {
        if (options_->accept_attribute && !options_->accept_attribute(name)) return false;
        try {
            check(SQLSetStmtAttrW(stmt_, attribute, value, 0), SQL_HANDLE_STMT, stmt_);
            return true;
        } catch (const DatabaseError&) {
            return false;
        }
    };
    bool ok = set("SQL_ATTR_ROW_ARRAY_SIZE", SQL_ATTR_ROW_ARRAY_SIZE, as_pointer(rows));
    if (ok) {
        // A driver may put a value of its own in place of the one asked for (01S02).
        SQLULEN actual = 0;
        try {
            check(SQLGetStmtAttrW(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, &actual, 0, nullptr),
                  SQL_HANDLE_STMT, stmt_);
        } catch (const DatabaseError&) {
            actual = 0;
        }
        ok = actual == rows;
    }
    ok = ok && set("SQL_ATTR_ROW_BIND_TYPE", SQL_ATTR_ROW_BIND_TYPE,
                   as_pointer(SQL_BIND_BY_COLUMN));
    ok = ok && set("SQL_ATTR_ROWS_FETCHED_PTR", SQL_ATTR_ROWS_FETCHED_PTR, &fetched_);
    ok = ok && set("SQL_ATTR_ROW_STATUS_PTR", SQL_ATTR_ROW_STATUS_PTR, status_.data());
    if (!ok) {
        undo_block_attributes();
        return false;
    }
    block_rows_ = rows;
    return true;
}

void ResultReader::undo_block_attributes() {
    // Back to one row per fetch; these calls only put back the defaults, so a failure
    // here is a failure of the statement.
    check(SQLFreeStmt(stmt_, SQL_UNBIND), SQL_HANDLE_STMT, stmt_);
    check(SQLSetStmtAttrW(stmt_, SQL_ATTR_ROW_STATUS_PTR, nullptr, 0), SQL_HANDLE_STMT, stmt_);
    check(SQLSetStmtAttrW(stmt_, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0), SQL_HANDLE_STMT,
          stmt_);
    check(SQLSetStmtAttrW(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, as_pointer(1), 0), SQL_HANDLE_STMT,
          stmt_);
    block_rows_ = 0;
    status_.clear();
}

// Binds every column to an array of block_rows_ elements.
bool ResultReader::bind_blocks() {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        Column& col = columns_[i];
        SQLSMALLINT c_type = SQL_C_SBIGINT;
        switch (col.kind) {
            case Kind::Integer:
                col.width = sizeof(SQLBIGINT);
                break;
            case Kind::Float:
                c_type = SQL_C_DOUBLE;
                col.width = sizeof(SQLDOUBLE);
                break;
            case Kind::Bit:
                c_type = SQL_C_BIT;
                col.width = sizeof(unsigned char);
                break;
            case Kind::Timestamp:
                c_type = SQL_C_TYPE_TIMESTAMP;
                col.width = sizeof(SQL_TIMESTAMP_STRUCT);
                break;
            case Kind::Text: {
                c_type = SQL_C_WCHAR;
                const std::size_t units =
                    col.size == 0 ? TEXT_UNITS_MAX : std::min<std::size_t>(col.size, TEXT_UNITS_MAX);
                col.width = (units + 1) * sizeof(SQLWCHAR);
                break;
            }
            case Kind::Decimal: {
                c_type = SQL_C_CHAR;
                const std::size_t chars =
                    col.size == 0 ? DECIMAL_CHARS_MAX
                                  : std::clamp<std::size_t>(col.size + 3, 8, DECIMAL_CHARS_MAX);
                col.width = chars + 1;
                break;
            }
            default:
                return false;  // ruled out by block_refusal()
        }
        col.data.assign((col.width * block_rows_ + sizeof(std::uint64_t) - 1) /
                            sizeof(std::uint64_t),
                        0);
        col.indicators.assign(block_rows_, 0);
        try {
            check(SQLBindCol(stmt_, static_cast<SQLUSMALLINT>(i + 1), c_type, col.data.data(),
                             static_cast<SQLLEN>(col.width), col.indicators.data()),
                  SQL_HANDLE_STMT, stmt_);
        } catch (const DatabaseError&) {
            undo_block_attributes();
            for (Column& c : columns_) {
                c.data = {};
                c.indicators = {};
                c.width = 0;
            }
            return false;
        }
    }
    return true;
}

// The row way: binds the columns whose values the driver can write at each fetch: the
// fixed-size ones, and text and decimals too where the driver lets SQLGetData read a
// bound column (SQL_GD_BOUND), which is how a cell longer than its element is read again
// whole. The other columns are read with SQLGetData in column order, which every driver
// allows for columns after the last bound one; where the driver allows SQLGetData on any
// column, every column that can be bound is.
void ResultReader::bind_row_columns() {
    const bool any_column = !bind_leading_only_ && (driver_.getdata_extensions & SQL_GD_ANY_COLUMN);
    const bool text_too = (driver_.getdata_extensions & SQL_GD_BOUND) != 0;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        Column& col = columns_[i];
        if (!fixed_size(col.kind) && !(text_too && variable_text(col.kind))) {
            if (any_column) continue;
            break;
        }
        SQLSMALLINT c_type = SQL_C_SBIGINT;
        SQLPOINTER target = &col.value.integer;
        SQLLEN length = sizeof col.value.integer;
        SQLLEN* indicator = &col.indicator;
        switch (col.kind) {
            case Kind::Float:
                c_type = SQL_C_DOUBLE;
                target = &col.value.real;
                length = sizeof col.value.real;
                break;
            case Kind::Bit:
                c_type = SQL_C_BIT;
                target = &col.value.bit;
                length = sizeof col.value.bit;
                break;
            case Kind::Timestamp:
                c_type = SQL_C_TYPE_TIMESTAMP;
                target = &col.value.timestamp;
                length = sizeof col.value.timestamp;
                break;
            case Kind::Text:
            case Kind::Decimal:
                // One element of the block way's largest size: the declared size of a
                // column need not bound its values.
                c_type = col.kind == Kind::Text ? SQL_C_WCHAR : SQL_C_CHAR;
                col.width = col.kind == Kind::Text ? (TEXT_UNITS_MAX + 1) * sizeof(SQLWCHAR)
                                                   : DECIMAL_CHARS_MAX + 1;
                col.data.assign((col.width + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
                col.indicators.assign(1, 0);
                target = col.data.data();
                length = static_cast<SQLLEN>(col.width);
                indicator = col.indicators.data();
                break;
            default:
                break;
        }
        check(SQLBindCol(stmt_, static_cast<SQLUSMALLINT>(i + 1), c_type, target, length,
                         indicator),
              SQL_HANDLE_STMT, stmt_);
        col.bound = true;
    }
}

bool ResultReader::fetch() {
    describe();
    return block_rows_ ? fetch_block_row() : fetch_row();
}

bool ResultReader::fetch_row() {
    return check(SQLFetch(stmt_), SQL_HANDLE_STMT, stmt_) != SQL_NO_DATA;
}

bool ResultReader::fetch_block_row() {
    for (;;) {
        if (fetched_ > 0 && row_ + 1 < fetched_) {
            ++row_;
        } else {
            if (block_done_) return false;
            fetched_ = 0;
            error_row_ = SIZE_MAX;
            row_error_.reset();
            const SQLRETURN rc = check(SQLFetch(stmt_), SQL_HANDLE_STMT, stmt_);
            if (rc == SQL_NO_DATA || fetched_ == 0) {
                block_done_ = true;
                return false;
            }
            fetched_ = std::min<SQLULEN>(fetched_, block_rows_);
            row_ = 0;
            positioned_ = SIZE_MAX;
            // The diagnostics of a failed row must be read now: the next call on the
            // statement (positioning, SQLGetData) clears them.
            for (std::size_t r = 0; r < fetched_; ++r) {
                if (status_[r] != SQL_ROW_ERROR) continue;
                error_row_ = r;
                row_error_ = odbc::diagnostics(SQL_HANDLE_STMT, stmt_, SQL_ERROR,
                                               static_cast<SQLLEN>(r + 1));
                break;
            }
        }
        // Rows before a failed one are handed out; the failed one ends the result as a
        // failed fetch of that row would. Rows with information (SQL_ROW_SUCCESS_WITH_INFO,
        // such as truncated text) need nothing more: every cell's length is checked.
        if (row_ == error_row_) throw *row_error_;
        if (status_[row_] == SQL_ROW_NOROW) continue;
        return true;
    }
}

void ResultReader::write_row(std::string& out) {
    out.push_back('[');
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (i) out.append(", ");
        const auto index = static_cast<SQLUSMALLINT>(i + 1);
        if (block_rows_)
            write_block_value(out, index, columns_[i]);
        else
            write_value(out, index, columns_[i]);
    }
    out.push_back(']');
}

template <typename T>
bool ResultReader::get_fixed(SQLUSMALLINT col, SQLSMALLINT c_type, T& value) {
    SQLLEN ind = 0;
    check(SQLGetData(stmt_, col, c_type, &value, sizeof(T), &ind), SQL_HANDLE_STMT, stmt_);
    return ind != SQL_NULL_DATA;
}

std::optional<std::size_t> ResultReader::get_wide(SQLUSMALLINT col) {
    return read_pieces(wbuf_, [&](char16_t* place, SQLLEN room, SQLLEN* ind) {
        return check(SQLGetData(stmt_, col, SQL_C_WCHAR, reinterpret_cast<SQLWCHAR*>(place),
                                room, ind),
                     SQL_HANDLE_STMT, stmt_);
    });
}

std::optional<std::size_t> ResultReader::get_char(SQLUSMALLINT col) {
    return read_pieces(cbuf_, [&](char* place, SQLLEN room, SQLLEN* ind) {
        return check(SQLGetData(stmt_, col, SQL_C_CHAR, place, room, ind), SQL_HANDLE_STMT,
                     stmt_);
    });
}

void ResultReader::write_decimal(std::string& out, std::string_view digits) {
    while (!digits.empty() && digits.back() == ' ') digits.remove_suffix(1);
    while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
    out.push_back('"');
    append_scientific_string(out, digits);
    out.push_back('"');
}

// Appends the value of column `index` (1-based) of the current row, read the row way.
void ResultReader::write_value(std::string& out, SQLUSMALLINT index, const Column& c) {
    // A fixed-size value, from its bound buffer or read now; false for NULL.
    auto fixed = [&](SQLSMALLINT c_type, const auto& bound, auto& value) {
        if (c.bound) {
            value = bound;
            return c.indicator != SQL_NULL_DATA;
        }
        return get_fixed(index, c_type, value);
    };
    switch (c.kind) {
        case Kind::Integer: {
            SQLBIGINT v = 0;
            if (!fixed(SQL_C_SBIGINT, c.value.integer, v)) break;
            json::append_integer(out, static_cast<std::int64_t>(v));
            return;
        }
        case Kind::Float: {
            SQLDOUBLE v = 0;
            if (!fixed(SQL_C_DOUBLE, c.value.real, v)) break;
            json::append_double(out, v);  // NaN and infinities throw
            return;
        }
        case Kind::Bit: {
            unsigned char v = 0;
            if (!fixed(SQL_C_BIT, c.value.bit, v)) break;
            out.append(v != 0 ? std::string_view("true") : std::string_view("false"));
            return;
        }
        case Kind::Decimal: {
            if (c.bound) {
                write_bound_cell(out, index, c);
                return;
            }
            const auto n = get_char(index);
            if (!n) break;
            write_decimal(out, std::string_view(cbuf_.data(), *n));
            return;
        }
        case Kind::Timestamp: {
            SQL_TIMESTAMP_STRUCT ts{};
            if (!fixed(SQL_C_TYPE_TIMESTAMP, c.value.timestamp, ts)) break;
            append_timestamp(out, ts);
            return;
        }
        case Kind::Text: {
            if (c.bound) {
                write_bound_cell(out, index, c);
                return;
            }
            const auto n = get_wide(index);
            if (!n) break;
            append_json_utf16(out, std::u16string_view(wbuf_.data(), *n));
            return;
        }
        case Kind::ByteString:
        case Kind::Date:
        case Kind::Time:
        case Kind::Other: {
            // NULL is null whatever the column's type; any other value is refused. Byte
            // strings are probed as bytes, the rest as text, which every driver offers.
            bool is_null = false;
            if (c.kind == Kind::ByteString) {
                unsigned char probe[1];
                SQLLEN ind = 0;
                check(SQLGetData(stmt_, index, SQL_C_BINARY, probe, 0, &ind), SQL_HANDLE_STMT,
                      stmt_);
                is_null = ind == SQL_NULL_DATA;
            } else {
                is_null = !get_char(index).has_value();
            }
            if (is_null) break;
            if (c.kind == Kind::ByteString) no_json_form(c.name, "a byte string");
            if (c.kind == Kind::Date) no_json_form(c.name, "a date without a time of day");
            if (c.kind == Kind::Time) no_json_form(c.name, "a time of day without a date");
            no_json_form(c.name, fmt::format("a value of SQL type {}", c.type));
        }
    }
    out.append(NULL_TEXT);
}

void ResultReader::position_on_current_row() {
    if (!block_rows_ || positioned_ == row_) return;  // the row way's cursor is on the row
    check(SQLSetPos(stmt_, static_cast<SQLSETPOSIROW>(row_ + 1), SQL_POSITION,
                    SQL_LOCK_NO_CHANGE),
          SQL_HANDLE_STMT, stmt_);
    positioned_ = row_;
}

// Appends the value of column `index` (1-based) of the current row from its bound array.
void ResultReader::write_block_value(std::string& out, SQLUSMALLINT index, const Column& c) {
    const SQLLEN ind = c.indicators[row_];
    if (ind == SQL_NULL_DATA) {
        out.append(NULL_TEXT);
        return;
    }
    switch (c.kind) {
        case Kind::Integer:
            json::append_integer(out, static_cast<std::int64_t>(c.elements<SQLBIGINT>()[row_]));
            return;
        case Kind::Float:
            json::append_double(out, c.elements<SQLDOUBLE>()[row_]);  // NaN and infinities throw
            return;
        case Kind::Bit:
            out.append(c.element(row_)[0] != 0 ? std::string_view("true")
                                                : std::string_view("false"));
            return;
        case Kind::Timestamp: {
            SQL_TIMESTAMP_STRUCT ts{};
            std::memcpy(&ts, c.element(row_), sizeof ts);
            append_timestamp(out, ts);
            return;
        }
        case Kind::Text:
        case Kind::Decimal:
            write_bound_cell(out, index, c);
            return;
        default:
            break;  // ruled out before binding
    }
    out.append(NULL_TEXT);
}

// Appends a text or decimal cell of the current row from its bound element, or, when the
// element could not hold it (or the driver gave no length), read again whole with
// SQLGetData and checked against the part that was bound.
void ResultReader::write_bound_cell(std::string& out, SQLUSMALLINT index, const Column& c) {
    const SQLLEN ind = c.indicators[row_];
    if (ind == SQL_NULL_DATA) {
        out.append(NULL_TEXT);
        return;
    }
    switch (c.kind) {
        case Kind::Text: {
            const std::size_t fits = c.width / sizeof(SQLWCHAR) - 1;
            const auto* bound = reinterpret_cast<const char16_t*>(c.element(row_));
            if (ind >= 0 && static_cast<std::size_t>(ind) / sizeof(SQLWCHAR) <= fits) {
                append_json_utf16(out, std::u16string_view(bound, static_cast<std::size_t>(ind) /
                                                                      sizeof(SQLWCHAR)));
                return;
            }
            // Longer than its element (or of unknown length): read again, whole.
            position_on_current_row();
            const auto n = get_wide(index);
            const std::size_t same = fits > 0 ? fits - 1 : 0;  // a split pair may end early
            const bool consistent =
                n && (ind == SQL_NO_TOTAL || *n == static_cast<std::size_t>(ind) / sizeof(SQLWCHAR)) &&
                *n >= same && std::equal(bound, bound + same, wbuf_.data());
            if (!consistent)
                throw DatabaseError("HY000", fmt::format("[HY000] column '{}': the driver gave a "
                                                         "different value when a long cell was "
                                                         "read again",
                                                         c.name));
            append_json_utf16(out, std::u16string_view(wbuf_.data(), *n));
            return;
        }
        case Kind::Decimal: {
            const std::size_t fits = c.width - 1;
            const auto* bound = reinterpret_cast<const char*>(c.element(row_));
            if (ind >= 0 && static_cast<std::size_t>(ind) <= fits) {
                write_decimal(out, std::string_view(bound, static_cast<std::size_t>(ind)));
                return;
            }
            position_on_current_row();
            const auto n = get_char(index);
            const bool consistent =
                n && (ind == SQL_NO_TOTAL || *n == static_cast<std::size_t>(ind)) &&
                *n >= fits && std::equal(bound, bound + fits, cbuf_.data());
            if (!consistent)
                throw DatabaseError("HY000", fmt::format("[HY000] column '{}': the driver gave a "
                                                         "different value when a long cell was "
                                                         "read again",
                                                         c.name));
            write_decimal(out, std::string_view(cbuf_.data(), *n));
            return;
        }
        default:
            break;  // only text and decimals are bound this way
    }
    out.append(NULL_TEXT);
}

}  // namespace courier
