// Error codes carried by error replies ({"error": {"code": N, "text": ...}}).
// docs/protocol.md lists them for the server; a new code goes there too.
#pragma once

namespace courier {

inline constexpr int GENERIC_ERROR = 0;           // a handler failed
inline constexpr int INVALID_HANDLER_METHOD = 1;  // no handler for the request's method
inline constexpr int INVALID_REQUEST = 20;        // a query without its "sql"
inline constexpr int DATABASE_ERROR = 50;         // the database reported an error
inline constexpr int DATABASE_UNAVAILABLE = 51;   // unknown data source or no connection
// The handler gave the request up because the link dropped while it ran; nothing of it
// was committed, and the server may send it again.
inline constexpr int REQUEST_ABANDONED = 2;

}  // namespace courier
