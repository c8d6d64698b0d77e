#include "service/database.h"

#include <fmt/format.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include "service/decimal_text.h"
#include "service/logging_config.h"

namespace courier {

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "ODBC wide characters must be UTF-16");

// ---------------------------------------------------------------------------------------
// Errors and the one checked helper every ODBC call goes through.

DatabaseError::DatabaseError(std::string sqlstate, std::string driver_text)
    : std::runtime_error(driver_text),
      sqlstate_(std::move(sqlstate)),
      driver_text_(std::move(driver_text)) {}

namespace {

// Reads the diagnostic records of a handle into one error.
DatabaseError diagnostics(SQLSMALLINT type, SQLHANDLE handle, SQLRETURN rc) {
    std::string first_state;
    std::string text;
    if (rc == SQL_INVALID_HANDLE || handle == SQL_NULL_HANDLE)
        return DatabaseError("HY000", "[HY000] invalid ODBC handle");
    std::u16string message(1024, u'\0');
    for (SQLSMALLINT rec = 1; rec <= 16; ++rec) {
        SQLWCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        SQLRETURN r = SQLGetDiagRecW(type, handle, rec, state, &native,
                                     reinterpret_cast<SQLWCHAR*>(message.data()),
                                     static_cast<SQLSMALLINT>(message.size()), &length);
        if (r == SQL_SUCCESS_WITH_INFO && length >= static_cast<SQLSMALLINT>(message.size()) &&
            message.size() < 16384) {
            message.assign(static_cast<std::size_t>(length) + 1, u'\0');
            --rec;  // read the same record again, whole
            continue;
        }
        if (!SQL_SUCCEEDED(r)) break;
        const std::string sqlstate =
            utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(state), 5));
        std::u16string_view msg(
            message.data(),
            std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(length, 0)),
                                  message.size() - 1));
        // Drivers often end their texts with a line break; it only clutters log lines.
        while (!msg.empty() && (msg.back() == u'\n' || msg.back() == u'\r' || msg.back() == u' '))
            msg.remove_suffix(1);
        if (first_state.empty()) first_state = sqlstate;
        if (!text.empty()) text += " | ";
        text += "[" + sqlstate + "] " + utf16_to_utf8(msg);
    }
    if (first_state.empty()) {
        first_state = "HY000";
        text = fmt::format("[HY000] ODBC call failed (return code {}) without diagnostics", rc);
    }
    return DatabaseError(std::move(first_state), std::move(text));
}

// Passes success, success with information and "no data" through; turns everything
// else into a DatabaseError carrying the handle's diagnostics.
SQLRETURN odbc(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle) {
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NO_DATA) return rc;
    throw diagnostics(type, handle, rc);
}

// Owns one ODBC handle of the given type.
template <SQLSMALLINT Type>
class Handle {
public:
    Handle() = default;
    // Allocates a handle under `parent` (SQL_NULL_HANDLE for an environment).
    static Handle allocate(SQLSMALLINT parent_type, SQLHANDLE parent) {
        Handle h;
        SQLRETURN rc = SQLAllocHandle(Type, parent, &h.handle_);
        if (Type == SQL_HANDLE_ENV && !SQL_SUCCEEDED(rc))
            throw DatabaseError("HY000", "[HY000] cannot allocate an ODBC environment");
        odbc(rc, parent_type, parent);
        return h;
    }
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, SQLHANDLE{})) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, SQLHANDLE{});
        }
        return *this;
    }
    ~Handle() { reset(); }

    void reset() noexcept {
        if (handle_ == SQL_NULL_HANDLE) return;
        try {
            odbc(SQLFreeHandle(Type, handle_), Type, handle_);
        } catch (...) {
            // Nothing more can be done with a handle that cannot be freed.
        }
        handle_ = SQL_NULL_HANDLE;
    }
    SQLHANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != SQL_NULL_HANDLE; }

private:
    SQLHANDLE handle_ = SQL_NULL_HANDLE;
};

using EnvHandle = Handle<SQL_HANDLE_ENV>;
using DbcHandle = Handle<SQL_HANDLE_DBC>;
using StmtHandle = Handle<SQL_HANDLE_STMT>;

SQLWCHAR* wide(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Text conversions.

std::u16string utf8_to_utf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* const end = p + utf8.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            out.push_back(c);
            ++p;
            continue;
        }
        int extra = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if ((c & 0xE0) == 0xC0)
            extra = 1, cp = c & 0x1F, min = 0x80;
        else if ((c & 0xF0) == 0xE0)
            extra = 2, cp = c & 0x0F, min = 0x800;
        else if ((c & 0xF8) == 0xF0)
            extra = 3, cp = c & 0x07, min = 0x10000;
        else {
            out.push_back(u'\uFFFD');
            ++p;
            continue;
        }
        if (end - p <= extra) {
            out.push_back(u'\uFFFD');
            break;
        }
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            if ((p[k] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (p[k] & 0x3F);
        }
        if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(u'\uFFFD');
            ++p;
            continue;
        }
        p += extra + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t cp = utf16[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

void append_json_utf16(std::string& out, std::u16string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    auto plain = [](char16_t c) { return c >= 0x20 && c < 0x7F && c != u'"' && c != u'\\'; };
    auto short_escape = [](char16_t c) -> char {
        switch (c) {
            case u'"':
                return '"';
            case u'\\':
                return '\\';
            case u'\b':
                return 'b';
            case u'\f':
                return 'f';
            case u'\n':
                return 'n';
            case u'\r':
                return 'r';
            case u'\t':
                return 't';
            default:
                return 0;
        }
    };
    // Sized first, then filled in place: values are mostly plain ASCII.
    std::size_t length = text.size() + 2;
    for (const char16_t c : text)
        if (!plain(c)) length += short_escape(c) ? 1 : 5;
    const std::size_t start = out.size();
    out.resize(start + length);
    char* p = out.data() + start;
    *p++ = '"';
    for (const char16_t c : text) {
        if (plain(c)) {
            *p++ = static_cast<char>(c);
        } else if (const char e = short_escape(c)) {
            *p++ = '\\';
            *p++ = e;
        } else {
            *p++ = '\\';
            *p++ = 'u';
            *p++ = HEX[(c >> 12) & 0xF];
            *p++ = HEX[(c >> 8) & 0xF];
            *p++ = HEX[(c >> 4) & 0xF];
            *p++ = HEX[c & 0xF];
        }
    }
    *p = '"';
}

std::string odbc_attribute_value(const std::optional<std::string>& value) {
    if (!value) return {};
    const std::string& v = *value;
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    const bool needs_braces = v.find_first_of(";{}") != std::string::npos ||
                              (!v.empty() && (blank(v.front()) || blank(v.back())));
    if (!needs_braces) return v;
    std::string out;
    out.reserve(v.size() + 4);
    out.push_back('{');
    for (const char c : v) {
        out.push_back(c);
        if (c == '}') out.push_back('}');
    }
    out.push_back('}');
    return out;
}

// ---------------------------------------------------------------------------------------
// Connections.

struct DatabaseConnections::Env {
    EnvHandle env;
};

namespace {

enum class Kind { Integer, Float, Bit, Decimal, Timestamp, Text, ByteString, Date, Time, Other };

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

struct Column {
    std::string name;
    SQLSMALLINT type = 0;
    Kind kind = Kind::Other;
    // Bound columns: the driver fills these at every fetch.
    bool bound = false;
    SQLLEN indicator = 0;
    union {
        SQLBIGINT integer;
        SQLDOUBLE real;
        unsigned char bit;
        SQL_TIMESTAMP_STRUCT timestamp;
    } value{};
};

// Storage of one bound parameter; must stay put until the statement has run.
struct Param {
    std::int64_t integer = 0;
    double real = 0;
    unsigned char bit = 0;
    std::u16string text;
    SQLLEN indicator = 0;
};

void put_two(char* p, unsigned v) {
    p[0] = static_cast<char>('0' + (v / 10) % 10);
    p[1] = static_cast<char>('0' + v % 10);
}

// "YYYY-MM-DD HH:MM:SS", with ".ffffff" only when the microseconds are not zero.
void append_timestamp(std::string& out, const SQL_TIMESTAMP_STRUCT& ts) {
    char text[48];
    char* p = text;
    *p++ = '"';
    char year[16];
    const auto r = std::to_chars(year, year + sizeof year, static_cast<int>(ts.year));
    for (auto len = r.ptr - year; len < 4; ++len) *p++ = '0';
    p = std::copy(year, r.ptr, p);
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

}  // namespace

struct Connection::Impl {
    std::shared_ptr<DatabaseConnections::Env> env;
    DbcHandle dbc;
    bool connected = false;
    StmtHandle stmt;
    bool described = false;
    // Whether the driver lets SQLGetData read an unbound column that comes before a
    // bound one; without it only the leading fixed-size columns are bound.
    bool getdata_any_column = false;
    std::vector<Column> columns;
    // Buffers reused for every value of a result.
    std::u16string wbuf = std::u16string(512, u'\0');
    std::string cbuf = std::string(128, '\0');

    ~Impl() { close(); }

    SQLHANDLE s() const { return stmt.get(); }

    void describe() {
        if (described) return;
        SQLSMALLINT count = 0;
        odbc(SQLNumResultCols(s(), &count), SQL_HANDLE_STMT, s());
        columns.clear();
        columns.reserve(static_cast<std::size_t>(std::max<SQLSMALLINT>(count, 0)));
        std::u16string name(128, u'\0');
        for (SQLUSMALLINT i = 1; i <= count; ++i) {
            SQLSMALLINT name_length = 0;
            Column col;
            SQLULEN size = 0;
            SQLSMALLINT digits = 0;
            SQLSMALLINT nullable = 0;
            for (;;) {
                odbc(SQLDescribeColW(s(), i, wide(name), static_cast<SQLSMALLINT>(name.size()),
                                     &name_length, &col.type, &size, &digits, &nullable),
                     SQL_HANDLE_STMT, s());
                if (name_length < static_cast<SQLSMALLINT>(name.size())) break;
                name.assign(static_cast<std::size_t>(name_length) + 1, u'\0');
            }
            col.name = utf16_to_utf8(std::u16string_view(
                name.data(), static_cast<std::size_t>(std::max<SQLSMALLINT>(name_length, 0))));
            col.kind = kind_of(col.type);
            columns.push_back(std::move(col));
        }
        bind_fixed_columns();
        described = true;
    }

    // Binds the fixed-size columns. The other columns are read with SQLGetData in column
    // order, which every driver allows for columns after the last bound one.
    void bind_fixed_columns() {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            Column& col = columns[i];
            if (!fixed_size(col.kind)) {
                if (getdata_any_column) continue;
                break;
            }
            SQLSMALLINT c_type = SQL_C_SBIGINT;
            SQLPOINTER target = &col.value.integer;
            SQLLEN length = sizeof col.value.integer;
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
                default:
                    break;
            }
            odbc(SQLBindCol(s(), static_cast<SQLUSMALLINT>(i + 1), c_type, target, length,
                            &col.indicator),
                 SQL_HANDLE_STMT, s());
            col.bound = true;
        }
    }

    // Reads a whole wide-text value into wbuf; returns its length in code units, or
    // nullopt for NULL. Long values arrive in pieces (SQLSTATE 01004).
    std::optional<std::size_t> get_wide(SQLUSMALLINT col) {
        std::size_t got = 0;
        for (;;) {
            const std::size_t room = wbuf.size() - got;  // code units, terminator included
            SQLLEN ind = 0;
            const SQLRETURN rc =
                odbc(SQLGetData(s(), col, SQL_C_WCHAR, wide(wbuf) + got,
                                static_cast<SQLLEN>(room * sizeof(SQLWCHAR)), &ind),
                     SQL_HANDLE_STMT, s());
            if (rc == SQL_NO_DATA) return got;
            if (ind == SQL_NULL_DATA) return std::nullopt;
            const std::size_t fits = room - 1;
            if (rc == SQL_SUCCESS_WITH_INFO &&
                (ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) / sizeof(SQLWCHAR) > fits)) {
                got += fits;
                const std::size_t rest =
                    ind == SQL_NO_TOTAL ? wbuf.size()
                                        : static_cast<std::size_t>(ind) / sizeof(SQLWCHAR) - fits;
                wbuf.resize(std::max(wbuf.size() * 2, got + rest + 1));
                continue;
            }
            return got + static_cast<std::size_t>(ind) / sizeof(SQLWCHAR);
        }
    }

    // Same for narrow text (decimal numbers are plain ASCII).
    std::optional<std::size_t> get_char(SQLUSMALLINT col) {
        std::size_t got = 0;
        for (;;) {
            const std::size_t room = cbuf.size() - got;
            SQLLEN ind = 0;
            const SQLRETURN rc = odbc(SQLGetData(s(), col, SQL_C_CHAR, cbuf.data() + got,
                                                 static_cast<SQLLEN>(room), &ind),
                                      SQL_HANDLE_STMT, s());
            if (rc == SQL_NO_DATA) return got;
            if (ind == SQL_NULL_DATA) return std::nullopt;
            const std::size_t fits = room - 1;
            if (rc == SQL_SUCCESS_WITH_INFO &&
                (ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) > fits)) {
                got += fits;
                const std::size_t rest =
                    ind == SQL_NO_TOTAL ? cbuf.size() : static_cast<std::size_t>(ind) - fits;
                cbuf.resize(std::max(cbuf.size() * 2, got + rest + 1));
                continue;
            }
            return got + static_cast<std::size_t>(ind);
        }
    }

    template <typename T>
    bool get_fixed(SQLUSMALLINT col, SQLSMALLINT c_type, T& value) {
        SQLLEN ind = 0;
        odbc(SQLGetData(s(), col, c_type, &value, sizeof(T), &ind), SQL_HANDLE_STMT, s());
        return ind != SQL_NULL_DATA;
    }

    [[noreturn]] void no_json_form(const Column& c, std::string_view what) {
        throw UnsupportedValueError(
            fmt::format("column '{}' holds {}, which has no JSON form", c.name, what));
    }

    // A fixed-size value, from its bound buffer or read now; false for NULL.
    template <typename T>
    bool fixed_value(SQLUSMALLINT index, const Column& c, SQLSMALLINT c_type, const T& bound,
                     T& value) {
        if (c.bound) {
            value = bound;
            return c.indicator != SQL_NULL_DATA;
        }
        return get_fixed(index, c_type, value);
    }

    // Appends the value of column `index` (1-based) of the current row as JSON text.
    void write_value(std::string& out, SQLUSMALLINT index, const Column& c) {
        static constexpr std::string_view NULL_TEXT = "null";
        switch (c.kind) {
            case Kind::Integer: {
                SQLBIGINT v = 0;
                if (!fixed_value(index, c, SQL_C_SBIGINT, c.value.integer, v)) {
                    out.append(NULL_TEXT);
                    return;
                }
                json::append_integer(out, static_cast<std::int64_t>(v));
                return;
            }
            case Kind::Float: {
                SQLDOUBLE v = 0;
                if (!fixed_value(index, c, SQL_C_DOUBLE, c.value.real, v)) {
                    out.append(NULL_TEXT);
                    return;
                }
                json::append_double(out, v);  // NaN and infinities throw
                return;
            }
            case Kind::Bit: {
                unsigned char v = 0;
                if (!fixed_value(index, c, SQL_C_BIT, c.value.bit, v)) {
                    out.append(NULL_TEXT);
                    return;
                }
                out.append(v != 0 ? std::string_view("true") : std::string_view("false"));
                return;
            }
            case Kind::Decimal: {
                const auto n = get_char(index);
                if (!n) {
                    out.append(NULL_TEXT);
                    return;
                }
                std::string_view digits(cbuf.data(), *n);
                while (!digits.empty() && digits.back() == ' ') digits.remove_suffix(1);
                while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
                out.push_back('"');
                append_scientific_string(out, digits);
                out.push_back('"');
                return;
            }
            case Kind::Timestamp: {
                SQL_TIMESTAMP_STRUCT ts{};
                if (!fixed_value(index, c, SQL_C_TYPE_TIMESTAMP, c.value.timestamp, ts)) {
                    out.append(NULL_TEXT);
                    return;
                }
                append_timestamp(out, ts);
                return;
            }
            case Kind::Text: {
                const auto n = get_wide(index);
                if (!n) {
                    out.append(NULL_TEXT);
                    return;
                }
                append_json_utf16(out, std::u16string_view(wbuf.data(), *n));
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
                    odbc(SQLGetData(s(), index, SQL_C_BINARY, probe, 0, &ind), SQL_HANDLE_STMT,
                         s());
                    is_null = ind == SQL_NULL_DATA;
                } else {
                    is_null = !get_char(index).has_value();
                }
                if (is_null) {
                    out.append(NULL_TEXT);
                    return;
                }
                if (c.kind == Kind::ByteString) no_json_form(c, "a byte string");
                if (c.kind == Kind::Date) no_json_form(c, "a date without a time of day");
                if (c.kind == Kind::Time) no_json_form(c, "a time of day without a date");
                no_json_form(c, fmt::format("a value of SQL type {}", c.type));
            }
        }
    }

    void close() noexcept {
        stmt.reset();
        if (connected) {
            try {
                odbc(SQLEndTran(SQL_HANDLE_DBC, dbc.get(), SQL_ROLLBACK), SQL_HANDLE_DBC,
                     dbc.get());
            } catch (...) {
                // The disconnect below discards the work anyway.
            }
            try {
                odbc(SQLDisconnect(dbc.get()), SQL_HANDLE_DBC, dbc.get());
            } catch (...) {
            }
            connected = false;
        }
        dbc.reset();
    }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        impl_ = std::move(other.impl_);
    }
    return *this;
}
Connection::~Connection() { close(); }

void Connection::close() {
    if (impl_) impl_->close();
}

void Connection::execute(std::string_view sql, const nlohmann::json& params) {
    Impl& c = *impl_;
    c.stmt.reset();
    c.described = false;
    c.columns.clear();
    c.stmt = StmtHandle::allocate(SQL_HANDLE_DBC, c.dbc.get());
    std::u16string text = utf8_to_utf16(sql);
    const SQLINTEGER text_length = static_cast<SQLINTEGER>(text.size());
    if (!params.is_array() || params.empty()) {
        odbc(SQLExecDirectW(c.s(), wide(text), text_length), SQL_HANDLE_STMT, c.s());
        return;
    }

    odbc(SQLPrepareW(c.s(), wide(text), text_length), SQL_HANDLE_STMT, c.s());
    std::vector<Param> store(params.size());
    SQLUSMALLINT number = 0;
    for (const auto& value : params) {
        Param& p = store[number];
        ++number;
        SQLSMALLINT c_type = SQL_C_CHAR;
        SQLSMALLINT sql_type = SQL_VARCHAR;
        SQLULEN size = 0;
        SQLPOINTER data = nullptr;
        SQLLEN buffer_length = 0;
        auto bind_text = [&](std::string_view utf8) {
            p.text = utf8_to_utf16(utf8);
            c_type = SQL_C_WCHAR;
            sql_type = p.text.size() > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
            size = std::max<SQLULEN>(p.text.size(), 1);
            data = wide(p.text);
            buffer_length = static_cast<SQLLEN>(p.text.size() * sizeof(SQLWCHAR));
            p.indicator = buffer_length;
        };
        switch (value.type()) {
            case nlohmann::json::value_t::string:
                bind_text(value.get_ref<const std::string&>());
                break;
            case nlohmann::json::value_t::boolean:
                p.bit = value.get<bool>() ? 1 : 0;
                c_type = SQL_C_BIT;
                sql_type = SQL_BIT;
                size = 1;
                data = &p.bit;
                p.indicator = sizeof p.bit;
                break;
            case nlohmann::json::value_t::number_integer:
                p.integer = value.get<std::int64_t>();
                c_type = SQL_C_SBIGINT;
                sql_type = SQL_BIGINT;
                size = 19;
                data = &p.integer;
                p.indicator = sizeof p.integer;
                break;
            case nlohmann::json::value_t::number_unsigned:
                if (value.get<std::uint64_t>() <=
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    p.integer = static_cast<std::int64_t>(value.get<std::uint64_t>());
                    c_type = SQL_C_SBIGINT;
                    sql_type = SQL_BIGINT;
                    size = 19;
                    data = &p.integer;
                    p.indicator = sizeof p.integer;
                } else {
                    bind_text(value.dump());  // beyond 64 bits: let the database convert the digits
                }
                break;
            case nlohmann::json::value_t::number_float:
                p.real = value.get<double>();
                c_type = SQL_C_DOUBLE;
                sql_type = SQL_DOUBLE;
                size = 15;
                data = &p.real;
                p.indicator = sizeof p.real;
                break;
            case nlohmann::json::value_t::null:
                c_type = SQL_C_CHAR;
                sql_type = SQL_VARCHAR;
                size = 1;
                p.indicator = SQL_NULL_DATA;
                break;
            default:
                // Arrays and objects go to the database as their JSON text.
                bind_text(value.dump());
                break;
        }
        odbc(SQLBindParameter(c.s(), number, SQL_PARAM_INPUT, c_type, sql_type, size, 0, data,
                              buffer_length, &p.indicator),
             SQL_HANDLE_STMT, c.s());
    }
    odbc(SQLExecute(c.s()), SQL_HANDLE_STMT, c.s());
}

void Connection::bind_leading_columns_only() { impl_->getdata_any_column = false; }

std::size_t Connection::column_count() {
    impl_->describe();
    return impl_->columns.size();
}

std::vector<std::string> Connection::column_names() {
    impl_->describe();
    std::vector<std::string> names;
    names.reserve(impl_->columns.size());
    for (const auto& c : impl_->columns) names.push_back(c.name);
    return names;
}

bool Connection::fetch() {
    Impl& c = *impl_;
    c.describe();
    return odbc(SQLFetch(c.s()), SQL_HANDLE_STMT, c.s()) != SQL_NO_DATA;
}

void Connection::write_row(json::Writer& out) {
    Impl& c = *impl_;
    // The row is written whole into the writer's text: it is one element to the writer.
    out.raw("");
    std::string& text = out.buffer();
    text.push_back('[');
    for (std::size_t i = 0; i < c.columns.size(); ++i) {
        if (i) text.append(", ");
        c.write_value(text, static_cast<SQLUSMALLINT>(i + 1), c.columns[i]);
    }
    text.push_back(']');
}

void Connection::commit() {
    Impl& c = *impl_;
    odbc(SQLEndTran(SQL_HANDLE_DBC, c.dbc.get(), SQL_COMMIT), SQL_HANDLE_DBC, c.dbc.get());
}

void Connection::rollback() {
    Impl& c = *impl_;
    odbc(SQLEndTran(SQL_HANDLE_DBC, c.dbc.get(), SQL_ROLLBACK), SQL_HANDLE_DBC, c.dbc.get());
}

Transaction::~Transaction() {
    if (done_) return;
    try {
        connection_.rollback();
    } catch (...) {
        // Closing the connection discards the work in any case.
    }
}

void Transaction::commit() {
    connection_.commit();
    done_ = true;
}

// ---------------------------------------------------------------------------------------

DatabaseConnections::DatabaseConnections(DbConfigs configs) : configs_(std::move(configs)) {
    auto env = std::make_shared<Env>();
    env->env = EnvHandle::allocate(SQL_HANDLE_ENV, SQL_NULL_HANDLE);
    odbc(SQLSetEnvAttr(env->env.get(), SQL_ATTR_ODBC_VERSION,
                       reinterpret_cast<SQLPOINTER>(static_cast<std::uintptr_t>(SQL_OV_ODBC3)), 0),
         SQL_HANDLE_ENV, env->env.get());
    env_ = std::move(env);
}

DatabaseConnections::~DatabaseConnections() = default;

const DbConfig* DatabaseConnections::find(std::int64_t agent_id) const {
    for (const auto& [id, config] : configs_)
        if (id == agent_id) return &config;
    return nullptr;
}

bool DatabaseConnections::has_agent(std::int64_t agent_id) const {
    return find(agent_id) != nullptr;
}

std::string DatabaseConnections::_get_dns(std::int64_t agent_id) const {
    const DbConfig* c = find(agent_id);
    if (!c) throw std::out_of_range(fmt::format("data source {} is not configured", agent_id));
    return fmt::format("DRIVER={{SQL Server}};SERVER={};PORT=1433;DATABASE={};UID={};PWD={}",
                       odbc_attribute_value(c->host), odbc_attribute_value(c->database),
                       odbc_attribute_value(c->user), odbc_attribute_value(c->password));
}

std::optional<Connection> DatabaseConnections::get_connection(std::int64_t agent_id) {
    if (!has_agent(agent_id)) return std::nullopt;
    try {
        auto impl = std::make_unique<Connection::Impl>();
        impl->env = env_;
        impl->dbc = DbcHandle::allocate(SQL_HANDLE_ENV, env_->env.get());
        SQLHANDLE dbc = impl->dbc.get();
        odbc(SQLSetConnectAttrW(
                 dbc, SQL_ATTR_LOGIN_TIMEOUT,
                 reinterpret_cast<SQLPOINTER>(static_cast<std::uintptr_t>(LOGIN_TIMEOUT_SECONDS)),
                 0),
             SQL_HANDLE_DBC, dbc);
        std::u16string dns = utf8_to_utf16(_get_dns(agent_id));
        odbc(SQLDriverConnectW(dbc, nullptr, wide(dns), static_cast<SQLSMALLINT>(dns.size()),
                               nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT),
             SQL_HANDLE_DBC, dbc);
        impl->connected = true;
        // Only decides how many columns are bound: a driver that cannot say keeps the
        // binding every driver allows.
        try {
            SQLUINTEGER getdata = 0;
            odbc(SQLGetInfoW(dbc, SQL_GETDATA_EXTENSIONS, &getdata, sizeof getdata, nullptr),
                 SQL_HANDLE_DBC, dbc);
            impl->getdata_any_column = (getdata & SQL_GD_ANY_COLUMN) != 0;
        } catch (const DatabaseError&) {
            impl->getdata_any_column = false;
        }
        odbc(SQLSetConnectAttrW(
                 dbc, SQL_ATTR_AUTOCOMMIT,
                 reinterpret_cast<SQLPOINTER>(static_cast<std::uintptr_t>(SQL_AUTOCOMMIT_OFF)), 0),
             SQL_HANDLE_DBC, dbc);
        return Connection(std::move(impl));
    } catch (const DatabaseError& e) {
        logging::get_logger("db_manager").warning("Error connecting to db {}", e.what());
        return std::nullopt;
    }
}

}  // namespace courier
