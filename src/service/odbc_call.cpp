/*
 * Turns the diagnostic records of an ODBC handle into one DatabaseError. diagnostics() collects
 * them through records(), narrows them to one row when asked, and joins what is left; the first
 * remaining record supplies the error's SQLSTATE. The reading calls the ODBC functions directly
 * and not through check(), because check() itself calls diagnostics() on a failure.
 */
#include "service/odbc_call.h"

#include <fmt/format.h>

#include <algorithm>

namespace courier::odbc {

namespace {

struct Record {
    std::string sqlstate;
    std::string text;
    SQLLEN row = 0;
};

std::vector<Record> records(SQLSMALLINT type, SQLHANDLE handle) {
    std::vector<Record> out;
    std::u16string message(1024, u'\0');
    for (SQLSMALLINT rec = 1; rec <= 16; ++rec) {
        SQLWCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        SQLRETURN r = SQLGetDiagRecW(type, handle, rec, state, &native,
                                     reinterpret_cast<SQLWCHAR*>(message.data()),
                                     static_cast<SQLSMALLINT>(message.size()), &length);
        // length counts the whole text without its terminator, so a 3000-character message grows
        // the buffer to 3001 and is read again. The size condition bounds the retries; past it, a
        // longer text is kept cut off.
        if (r == SQL_SUCCESS_WITH_INFO && length >= static_cast<SQLSMALLINT>(message.size()) &&
            message.size() < 16384) {
            message.assign(static_cast<std::size_t>(length) + 1, u'\0');
            --rec;  // read the same record again, whole
            continue;
        }
        if (!SQL_SUCCEEDED(r)) break;
        Record record;
        record.sqlstate =
            utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(state), 5));
        // A cut-off text reports a length beyond the buffer, so the view is limited to what the
        // buffer holds before its terminator. A negative length counts as 0.
        std::u16string_view msg(
            message.data(),
            std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(length, 0)),
                                  message.size() - 1));
        // Drivers often end their texts with a line break; it only clutters log lines.
        while (!msg.empty() && (msg.back() == u'\n' || msg.back() == u'\r' || msg.back() == u' '))
            msg.remove_suffix(1);
        record.text = utf16_to_utf8(msg);
        if (type == SQL_HANDLE_STMT) {
            SQLLEN row = 0;
            // When the driver gives no row number the record keeps row 0, which the filter in
            // diagnostics() cannot pick, as it runs only for rows above 0.
            if (SQL_SUCCEEDED(SQLGetDiagFieldW(type, handle, rec, SQL_DIAG_ROW_NUMBER, &row,
                                               SQL_IS_INTEGER, nullptr)))
                record.row = row;
        }
        out.push_back(std::move(record));
    }
    return out;
}

}  // namespace

DatabaseError diagnostics(SQLSMALLINT type, SQLHANDLE handle, SQLRETURN rc, SQLLEN row) {
    if (rc == SQL_INVALID_HANDLE || handle == SQL_NULL_HANDLE)
        return DatabaseError("HY000", "[HY000] invalid ODBC handle");
    std::vector<Record> all = records(type, handle);
    // Looking for a match first keeps the erase from emptying the list and losing the driver's
    // text.
    if (row > 0 && std::any_of(all.begin(), all.end(), [&](const Record& r) { return r.row == row; }))
        std::erase_if(all, [&](const Record& r) { return r.row != row; });
    if (all.empty())
        return DatabaseError(
            "HY000", fmt::format("[HY000] ODBC call failed (return code {}) without diagnostics", rc));
    std::string text;
    for (const Record& r : all) {
        if (!text.empty()) text += " | ";
        text += "[" + r.sqlstate + "] " + r.text;
    }
    return DatabaseError(all.front().sqlstate, std::move(text));
}

}  // namespace courier::odbc
