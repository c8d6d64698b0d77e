#!/usr/bin/env bash
# Starts a throwaway PostgreSQL 15 cluster for the database tests, listening on
# 127.0.0.1:1433 only, with a password-protected test role and a test database.
#
# Idempotent and quick when the cluster already runs. The cluster lives in
# $COURIER_PG_DATA (default /tmp/courier-pg-<uid>) and belongs to the user that runs it;
# as root it runs as the "postgres" user, since PostgreSQL refuses to run as root.
# Nothing outside that folder is changed. Stop it with scripts/pg-stop.sh.
#
# Prints the variables to export, one "NAME=value" a line.
set -euo pipefail

pgbin=${COURIER_PG_BIN:-/usr/lib/postgresql/15/bin}
data=${COURIER_PG_DATA:-/tmp/courier-pg-$(id -u)}
host=127.0.0.1
port=${COURIER_PG_PORT:-1433}
role=${COURIER_PG_USER:-courier_test}
# A throwaway local cluster: the password only guards a test database on loopback.
password=${COURIER_PG_PASSWORD:-courier-test-pw}
dbname=${COURIER_PG_DATABASE:-courier_test}

if [[ ! -x $pgbin/initdb ]]; then
    echo "pg-start: $pgbin/initdb not found (install postgresql-15)" >&2
    exit 1
fi

as_owner() {
    if [[ $(id -u) -eq 0 ]]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

psql_bin=/usr/lib/postgresql/15/bin/psql
[[ -x $psql_bin ]] || psql_bin=$(command -v psql)
psql_admin() {  # runs SQL as the superuser over the private socket
    as_owner "$psql_bin" -X -q -v ON_ERROR_STOP=1 -h "$data" -p "$port" -U postgres -d "${2:-postgres}" -tAc "$1"
}

if [[ ! -f $data/PG_VERSION ]]; then
    mkdir -p "$data"
    chmod 700 "$data"
    [[ $(id -u) -eq 0 ]] && chown postgres:postgres "$data"
    # Superuser: trusted on the private socket only; TCP logins need a password.
    as_owner "$pgbin/initdb" -D "$data" -U postgres -A trust --auth-host=scram-sha-256 \
        -E UTF8 --locale=C.UTF-8 >"$data.initdb.log" 2>&1 || {
        cat "$data.initdb.log" >&2
        exit 1
    }
    cat >>"$data/postgresql.conf" <<CONF
listen_addresses = '$host'
port = $port
unix_socket_directories = '$data'
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 50
CONF
    # Only loopback TCP with a password, plus the private socket for setup.
    cat >"$data/pg_hba.conf" <<HBA
local all postgres trust
host  all all 127.0.0.1/32 scram-sha-256
HBA
    [[ $(id -u) -eq 0 ]] && chown postgres:postgres "$data/postgresql.conf" "$data/pg_hba.conf"
fi

# A server killed without its shutdown leaves postmaster.pid behind; when the pid in it
# now belongs to another process, pg_ctl takes the cluster for running. Drop such a file.
if [[ -f $data/postmaster.pid ]]; then
    stale_pid=$(head -n 1 "$data/postmaster.pid")
    if ! { [[ -n $stale_pid ]] && grep -qs postgres "/proc/$stale_pid/comm"; }; then
        rm -f "$data/postmaster.pid"
    fi
fi

if ! as_owner "$pgbin/pg_ctl" -D "$data" status >/dev/null 2>&1; then
    if ! as_owner "$pgbin/pg_ctl" -D "$data" -l "$data/server.log" -w -t 60 start >/dev/null; then
        echo "pg-start: the server did not start; its log follows" >&2
        tail -n 30 "$data/server.log" >&2 || true
        exit 1
    fi
fi

if [[ $(psql_admin "SELECT 1 FROM pg_roles WHERE rolname = '$role'") != 1 ]]; then
    psql_admin "CREATE ROLE \"$role\" LOGIN CREATEDB PASSWORD '$password'"
else
    psql_admin "ALTER ROLE \"$role\" LOGIN CREATEDB PASSWORD '$password'"
fi
if [[ $(psql_admin "SELECT 1 FROM pg_database WHERE datname = '$dbname'") != 1 ]]; then
    psql_admin "CREATE DATABASE \"$dbname\" OWNER \"$role\""
fi

echo "COURIER_PG_HOST=$host"
echo "COURIER_PG_PORT=$port"
echo "COURIER_PG_USER=$role"
echo "COURIER_PG_PASSWORD=$password"
echo "COURIER_PG_DATABASE=$dbname"
