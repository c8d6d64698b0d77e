/*
 * Opens ODBC connections to the configured data sources, runs SQL with JSON parameters and passes
 * the result rows on as JSON text. DatabaseConnections holds the ODBC environment and the settings
 * by id, and builds a Connection that shares that environment. A Connection has one statement and
 * one ResultReader at a time: execute() replaces both, so it must come before the column, fetch
 * and row calls, and it ends the previous result. Connections run with autocommit off, so work
 * lasts only after commit(); Transaction and close() roll back what was not committed.
 */
#include "service/database.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "service/logging_config.h"
#include "service/odbc_call.h"
#include "service/result_reader.h"
#include "service/utf8.h"

namespace courier {

using odbc::check;
using odbc::DbcHandle;
using odbc::EnvHandle;
using odbc::StmtHandle;
using odbc::wide;

// The base class is initialised first and copies driver_text, so moving the same string into
// driver_text_ afterwards leaves what() intact.
DatabaseError::DatabaseError(std::string sqlstate, std::string driver_text)
    : std::runtime_error(driver_text),
      sqlstate_(std::move(sqlstate)),
      driver_text_(std::move(driver_text)) {}

// ---------------------------------------------------------------------------------------
// Text conversions.

std::u16string utf8_to_utf16(std::string_view utf8) { return utf8::to_utf16(utf8); }

std::string utf16_to_utf8(std::u16string_view utf16) { return utf8::from_utf16(utf16); }

// Appends text to out as a quoted JSON string made of ASCII characters only. What out already
// holds is kept.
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

// Makes a value fit for a connection string. An absent value and an empty one both give empty
// text.
std::string odbc_attribute_value(const std::optional<std::string>& value) {
    if (!value) return {};
    const std::string& v = *value;
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    // A semicolon would end the attribute early, braces are the quoting characters themselves, and
    // blanks at either end could be trimmed. Blanks inside the value need no quoting.
    const bool needs_braces = v.find_first_of(";{}") != std::string::npos ||
                              (!v.empty() && (blank(v.front()) || blank(v.back())));
    if (!needs_braces) return v;
    std::string out;
    out.reserve(v.size() + 4);
    out.push_back('{');
    // A closing brace is doubled so that it does not end the quoted value; an opening brace stays
    // single. The value a;b} becomes {a;b}}}.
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

// Storage of one bound parameter; must stay put until the statement has run.
struct Param {
    // One of integer, real, bit and text is filled, according to the JSON type. ODBC gets its
    // address, together with that of indicator, which holds the length in bytes or SQL_NULL_DATA.
    std::int64_t integer = 0;
    double real = 0;
    unsigned char bit = 0;
    std::u16string text;
    SQLLEN indicator = 0;
};

}  // namespace

struct Connection::Impl {
    // Keeps the environment alive for as long as this connection exists, even if the
    // DatabaseConnections object goes first. ODBC requires connection handles to be freed before
    // their environment.
    std::shared_ptr<DatabaseConnections::Env> env;
    DbcHandle dbc;
    // Set once the driver has connected. If opening fails before that, close() only frees the
    // handles and skips the rollback and the disconnect.
    bool connected = false;
    StmtHandle stmt;
    DriverAbilities driver;
    std::shared_ptr<const FetchOptions> fetch_options;
    // Bind only the leading fixed-size columns on the row way (tests).
    bool bind_leading_only = false;
    // The reader of the current result; made for every executed statement.
    std::unique_ptr<ResultReader> reader;

    ~Impl() { close(); }

    SQLHANDLE s() const { return stmt.get(); }

    ResultReader& rows() {
        if (!reader) throw DatabaseError("HY010", "[HY010] no statement has been executed");
        return *reader;
    }

    // Can be called repeatedly: the handles are empty and connected is false after the first call.
    // It runs from the destructor, so errors of the rollback and the disconnect are swallowed.
    void close() noexcept {
        // The statement goes before the buffers bound to it.
        stmt.reset();
        reader.reset();
        if (connected) {
            try {
                // With autocommit off, ODBC refuses to disconnect while a transaction is open, so
                // the transaction is ended first.
                check(SQLEndTran(SQL_HANDLE_DBC, dbc.get(), SQL_ROLLBACK), SQL_HANDLE_DBC,
                     dbc.get());
            } catch (...) {
                // The disconnect below discards the work anyway.
            }
            try {
                check(SQLDisconnect(dbc.get()), SQL_HANDLE_DBC, dbc.get());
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
    // Without this test, assigning a connection to itself would close it.
    if (this != &other) {
        close();
        impl_ = std::move(other.impl_);
    }
    return *this;
}
Connection::~Connection() { close(); }

void Connection::close() {
    // impl_ is null after a move, so closing or destroying a moved-from connection does nothing.
    if (impl_) impl_->close();
}

// Runs one statement, dropping the previous one with its unread rows. Parameters are bound by
// position; anything but a non-empty array, null included, means that there are none and the text
// is executed directly.
void Connection::execute(std::string_view sql, const nlohmann::json& params) {
    Impl& c = *impl_;
    // Same order as in close(): the old statement must go before the reader whose buffers may be
    // bound to it.
    c.stmt.reset();
    c.reader.reset();
    c.stmt = StmtHandle::allocate(SQL_HANDLE_DBC, c.dbc.get());
    c.reader = std::make_unique<ResultReader>(c.s(), c.driver, c.bind_leading_only, c.fetch_options);
    std::u16string text = utf8_to_utf16(sql);
    const SQLINTEGER text_length = static_cast<SQLINTEGER>(text.size());
    if (!params.is_array() || params.empty()) {
        check(SQLExecDirectW(c.s(), wide(text), text_length), SQL_HANDLE_STMT, c.s());
        return;
    }

    check(SQLPrepareW(c.s(), wide(text), text_length), SQL_HANDLE_STMT, c.s());
    // Sized in full before the first binding, because ODBC keeps the addresses of the elements;
    // growing the vector later would move them.
    std::vector<Param> store(params.size());
    SQLUSMALLINT number = 0;
    for (const auto& value : params) {
        // The index into store starts at 0 and ODBC numbers parameters from 1, so the first value
        // uses store[0] and is bound as number 1.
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
            // 4000 characters is the limit of a sized nvarchar in SQL Server; longer text is bound
            // as the long type.
            sql_type = p.text.size() > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
            // The column size counts UTF-16 units and the buffer length counts bytes: "abc" gives
            // 3 and 6. Empty text still declares size 1, since a size of 0 can be rejected, while
            // its indicator of 0 keeps the value empty.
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
                // The JSON parser stores non-negative integers as unsigned, so an ordinary 42
                // arrives here and is bound as a BIGINT. 9223372036854775808 is one above the
                // signed maximum and goes as text.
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
                // The indicator alone marks the value as NULL; data stays a null pointer.
                p.indicator = SQL_NULL_DATA;
                break;
            default:
                // Arrays and objects go to the database as their JSON text.
                bind_text(value.dump());
                break;
        }
        // Only records the addresses. The values are read when SQLExecute runs, so store has to
        // outlive that call.
        check(SQLBindParameter(c.s(), number, SQL_PARAM_INPUT, c_type, sql_type, size, 0, data,
                              buffer_length, &p.indicator),
             SQL_HANDLE_STMT, c.s());
    }
    check(SQLExecute(c.s()), SQL_HANDLE_STMT, c.s());
}

// The flag is handed to the reader when it is made, so it takes effect from the next execute() on.
void Connection::bind_leading_columns_only() { impl_->bind_leading_only = true; }

std::size_t Connection::column_count() { return impl_->rows().column_count(); }

std::vector<std::string> Connection::column_names() { return impl_->rows().column_names(); }

bool Connection::fetch() { return impl_->rows().fetch(); }

void Connection::write_row(json::Writer& out) {
    // The row is written whole into the writer's text: it is one element to the writer.
    out.raw("");
    impl_->rows().write_row(out.buffer());
}

void Connection::commit() {
    Impl& c = *impl_;
    check(SQLEndTran(SQL_HANDLE_DBC, c.dbc.get(), SQL_COMMIT), SQL_HANDLE_DBC, c.dbc.get());
}

void Connection::rollback() {
    Impl& c = *impl_;
    check(SQLEndTran(SQL_HANDLE_DBC, c.dbc.get(), SQL_ROLLBACK), SQL_HANDLE_DBC, c.dbc.get());
}

Transaction::~Transaction() {
    // Leaving the scope without a successful commit, for example through an exception, rolls the
    // work back. Nothing may be thrown from here, as another exception may already be on its way.
    if (done_) return;
    try {
        connection_.rollback();
    } catch (...) {
        // Closing the connection discards the work in any case.
    }
}

void Transaction::commit() {
    connection_.commit();
    // Reached only if the commit did not throw; after a failed commit the destructor still rolls
    // back.
    done_ = true;
}

// ---------------------------------------------------------------------------------------

DatabaseConnections::DatabaseConnections(DbConfigs configs) : configs_(std::move(configs)) {
    auto env = std::make_shared<Env>();
    env->env = EnvHandle::allocate(SQL_HANDLE_ENV, SQL_NULL_HANDLE);
    // The ODBC version has to be set before a connection handle can be allocated from the
    // environment.
    check(SQLSetEnvAttr(env->env.get(), SQL_ATTR_ODBC_VERSION,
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

void DatabaseConnections::set_fetch_options(FetchOptions options) {
    // Connections already open keep the options they were given; only those opened later see the
    // new ones.
    fetch_options_ = std::make_shared<const FetchOptions>(std::move(options));
}

bool DatabaseConnections::has_agent(std::int64_t agent_id) const {
    return find(agent_id) != nullptr;
}

std::string DatabaseConnections::_get_dns(std::int64_t agent_id) const {
    const DbConfig* c = find(agent_id);
    if (!c) throw std::out_of_range(fmt::format("data source {} is not configured", agent_id));
    // The doubled braces are the format library's escape for literal ones, so the text starts with
    // DRIVER={SQL Server}.
    return fmt::format("DRIVER={{SQL Server}};SERVER={};PORT=1433;DATABASE={};UID={};PWD={}",
                       odbc_attribute_value(c->host), odbc_attribute_value(c->database),
                       odbc_attribute_value(c->user), odbc_attribute_value(c->password));
}

// Gives no connection both for an unknown id and for a database error; only the latter is logged.
// Other exceptions pass through, whereas open_connection() throws in both cases.
std::optional<Connection> DatabaseConnections::get_connection(std::int64_t agent_id) {
    if (!has_agent(agent_id)) return std::nullopt;
    try {
        return open_connection(agent_id);
    } catch (const DatabaseError& e) {
        logging::get_logger("db_manager").warning("Error connecting to db {}", e.what());
        return std::nullopt;
    }
}

Connection DatabaseConnections::open_connection(std::int64_t agent_id) {
    if (!has_agent(agent_id)) {
        throw std::out_of_range(fmt::format("data source {} is not configured", agent_id));
    }
    {
        auto impl = std::make_unique<Connection::Impl>();
        impl->env = env_;
        impl->dbc = DbcHandle::allocate(SQL_HANDLE_ENV, env_->env.get());
        SQLHANDLE dbc = impl->dbc.get();
        // The login timeout applies to the connection attempt, so it must be set before
        // SQLDriverConnectW.
        check(SQLSetConnectAttrW(
                 dbc, SQL_ATTR_LOGIN_TIMEOUT,
                 reinterpret_cast<SQLPOINTER>(static_cast<std::uintptr_t>(LOGIN_TIMEOUT_SECONDS)),
                 0),
             SQL_HANDLE_DBC, dbc);
        std::u16string dns = utf8_to_utf16(_get_dns(agent_id));
        check(SQLDriverConnectW(dbc, nullptr, wide(dns), static_cast<SQLSMALLINT>(dns.size()),
                               nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT),
             SQL_HANDLE_DBC, dbc);
        // From here on, a throw in a later step makes the destructor of impl roll back and
        // disconnect.
        impl->connected = true;
        // Only decide how rows are read: a driver that cannot say gets the reading that
        // every driver allows.
        auto info = [&](SQLUSMALLINT what) -> SQLUINTEGER {
            SQLUINTEGER value = 0;
            try {
                check(SQLGetInfoW(dbc, what, &value, sizeof value, nullptr), SQL_HANDLE_DBC, dbc);
            } catch (const DatabaseError&) {
                value = 0;
            }
            return value;
        };
        impl->driver.getdata_extensions = info(SQL_GETDATA_EXTENSIONS);
        impl->driver.pos_operations = info(SQL_POS_OPERATIONS);
        impl->fetch_options = fetch_options_;
        // From now on statements open a transaction implicitly, and it stays open until commit()
        // or rollback().
        check(SQLSetConnectAttrW(
                 dbc, SQL_ATTR_AUTOCOMMIT,
                 reinterpret_cast<SQLPOINTER>(static_cast<std::uintptr_t>(SQL_AUTOCOMMIT_OFF)), 0),
             SQL_HANDLE_DBC, dbc);
        return Connection(std::move(impl));
    }
}

std::vector<std::string> DatabaseConnections::installed_drivers() {
    std::vector<std::string> names;
    SQLUSMALLINT direction = SQL_FETCH_FIRST;
    for (;;) {
        // Made anew in each round, because name is cut to the driver's length below and the next
        // call needs the full buffer.
        std::u16string name(256, u'\0');
        std::u16string attributes(1024, u'\0');
        SQLSMALLINT name_length = 0;
        SQLSMALLINT attributes_length = 0;
        const SQLRETURN rc =
            SQLDriversW(env_->env.get(), direction, wide(name), static_cast<SQLSMALLINT>(name.size()),
                        &name_length, wide(attributes), static_cast<SQLSMALLINT>(attributes.size()),
                        &attributes_length);
        if (rc == SQL_NO_DATA) break;
        check(rc, SQL_HANDLE_ENV, env_->env.get());
        // The reported length is that of the whole name, even if it was cut to fit. A length of
        // 300 is limited to 255, the buffer without its terminator, and a negative one becomes 0.
        name.resize(std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(name_length, 0)),
                                          name.size() - 1));
        names.push_back(utf16_to_utf8(name));
        direction = SQL_FETCH_NEXT;
    }
    return names;
}

}  // namespace courier
