// The database module's own ODBC plumbing: the one checked helper every ODBC call goes
// through, the error it makes from a handle's diagnostic records, and the owner of a
// native handle. Included by the database module's sources only (it brings in sql.h).
#pragma once

#include "platform/odbc_api.h"

#include <string>
#include <utility>

#include "service/database.h"

namespace courier::odbc {

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "ODBC wide characters must be UTF-16");

// The diagnostic records of a handle as one error: "[SQLSTATE] text", records joined by
// " | ". With `row` (1-based, within the rowset of a block fetch), only the records the
// driver tied to that row are taken, when there are any.
DatabaseError diagnostics(SQLSMALLINT type, SQLHANDLE handle, SQLRETURN rc, SQLLEN row = 0);

// Passes success, success with information and "no data" through; turns everything
// else into a DatabaseError carrying the handle's diagnostics.
inline SQLRETURN check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle) {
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
        check(rc, parent_type, parent);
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
            check(SQLFreeHandle(Type, handle_), Type, handle_);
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

inline SQLWCHAR* wide(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

}  // namespace courier::odbc
