#!/usr/bin/env bash
# Writes the private ODBC driver registrations the tests and the demo use.
#
# The agent always connects with DRIVER={SQL Server}. On a development or CI machine we
# register a local driver under that name in a private odbcinst.ini, picked through
# ODBCSYSINI, so nothing system-wide is touched:
#   $COURIER_ODBC_DIR/sqlite/odbcinst.ini   -> SQLite ODBC driver (the default, used by the demo)
#   $COURIER_ODBC_DIR/pg/odbcinst.ini       -> psqlODBC (Unicode) for the PostgreSQL test cluster
# COURIER_ODBC_DIR defaults to <repo>/.cache/odbc (ignored by git).
#
# Idempotent. Prints the variables to export, one "NAME=value" a line.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
odbc_dir=${COURIER_ODBC_DIR:-$repo/.cache/odbc}
libdir=${COURIER_ODBC_LIBDIR:-/usr/lib/x86_64-linux-gnu/odbc}

sqlite_lib=$libdir/libsqlite3odbc.so
pg_lib=$libdir/psqlodbcw.so
for lib in "$sqlite_lib" "$pg_lib"; do
    if [[ ! -f $lib ]]; then
        echo "db-setup: driver library $lib not found (install libsqliteodbc and odbc-postgresql)" >&2
        exit 1
    fi
done

write_if_changed() {  # path content
    local path=$1 content=$2
    if [[ ! -f $path ]] || [[ "$(cat "$path")" != "$content" ]]; then
        printf '%s\n' "$content" >"$path.tmp"
        mv "$path.tmp" "$path"
    fi
}

for flavour in sqlite pg; do
    mkdir -p "$odbc_dir/$flavour"
    # An empty odbc.ini keeps the driver manager from looking for DSNs elsewhere.
    [[ -f $odbc_dir/$flavour/odbc.ini ]] || : >"$odbc_dir/$flavour/odbc.ini"
done

write_if_changed "$odbc_dir/sqlite/odbcinst.ini" "[SQL Server]
Description=SQLite 3 standing in for SQL Server (tests and demo)
Driver=$sqlite_lib
Setup=$sqlite_lib
Threading=0"

write_if_changed "$odbc_dir/pg/odbcinst.ini" "[SQL Server]
Description=PostgreSQL standing in for SQL Server (tests)
Driver=$pg_lib
Threading=0"

echo "COURIER_ODBC_SQLITE=$odbc_dir/sqlite"
echo "COURIER_ODBC_PG=$odbc_dir/pg"
echo "ODBCSYSINI=$odbc_dir/sqlite"
