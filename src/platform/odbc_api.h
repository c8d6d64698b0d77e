// The ODBC API headers, for the sources that call the driver manager (unixODBC on
// POSIX, odbc32 on Windows). Not for public headers: it brings the platform's types.
// On Windows the ODBC headers build on the base Windows types, so those come first;
// the product speaks the wide (UTF-16) API only, which both driver managers implement.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
