// Error codes carried by error replies ({"error": {"code": N, "text": ...}}).
// The server knows exactly these five; do not add others.
#pragma once

namespace courier {

inline constexpr int GENERIC_ERROR = 0;           // a handler failed
inline constexpr int INVALID_HANDLER_METHOD = 1;  // no handler for the request's method
inline constexpr int INVALID_REQUEST = 20;        // a query without its "sql"
inline constexpr int DATABASE_ERROR = 50;         // the database reported an error
inline constexpr int DATABASE_UNAVAILABLE = 51;   // unknown data source or no connection

}  // namespace courier
